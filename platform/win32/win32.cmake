# The 32-bit Windows build (MinGW-w64, cmake/i686-w64-mingw32.cmake). Included by the
# top-level CMakeLists.txt before any target exists.

# The DLL and every program in one folder: Windows (and Wine) look for vinet.dll
# beside the .exe.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
# The compiler's runtimes linked in, so nothing but vinet.dll has to be found at run
# time (Wine says nothing when a DLL is missing; the program just exits with 53).
add_link_options(-static -static-libgcc -static-libstdc++)

# vinet_win32_dll(<target>): vinet.dll with its import library, exporting every
# V_Inet function of the public headers by its plain name. The functions are __cdecl
# (include/vinet/base.h), whose exported names carry no decoration; the .def is made
# from the headers at configure time, so a function added there is exported too.
function(vinet_win32_dll target)
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h
    ${PROJECT_SOURCE_DIR}/include/vinet/*.h)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${headers})
  set(names)
  foreach(header ${headers})
    file(STRINGS ${header} lines REGEX "VINET_CALL[ \t]+V_Inet[A-Za-z0-9_]*[ \t]*\\(")
    foreach(line ${lines})
      string(REGEX MATCH "VINET_CALL[ \t]+(V_Inet[A-Za-z0-9_]*)" match "${line}")
      list(APPEND names ${CMAKE_MATCH_1})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  list(LENGTH names count)
  if(count EQUAL 0)
    message(FATAL_ERROR "no V_Inet function found in the public headers")
  endif()
  string(JOIN "\n  " exports ${names})
  set(def ${PROJECT_BINARY_DIR}/vinet.def)
  # Written through a copy that only replaces the file when it changed, so that
  # configuring again does not relink the DLL.
  file(WRITE ${def}.new "; The functions vinet.dll exports, from the public headers.\nLIBRARY vinet.dll\nEXPORTS\n  ${exports}\n")
  configure_file(${def}.new ${def} COPYONLY)
  target_sources(${target} PRIVATE ${def})
  # vinet.dll and libvinet.dll.a, not libvinet.dll.
  set_target_properties(${target} PROPERTIES PREFIX "")
  set(VINET_EXPORTED_FUNCTIONS ${names} CACHE INTERNAL "V_Inet functions vinet.dll exports")
endfunction()
