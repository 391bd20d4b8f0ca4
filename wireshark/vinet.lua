-- Wireshark dissector for vinet connections: frames (header tag, ten-digit length,
-- stop marker, body, footer tag), the server's greeting and unframed bytes.
--
-- It finds vinet on any TCP port by the first bytes of a connection (a header tag or
-- the greeting) and on the port of the "vinet.tcp_port" preference (5000 by default;
-- 0 turns it off). Frames split across segments are reassembled; several in one
-- segment are shown one by one. Bodies are decoded by type: images (BMP, PNG and JPEG
-- headers), sound (the format block and the wave header), commands and responses
-- (code, id, parameter records by type, their strings and buffers, the extra block).
-- Frames that break the format are marked as malformed.
--
-- Install: copy this file into Wireshark's personal Lua plugins folder
-- (~/.local/lib/wireshark/plugins/ on Linux; Help > About Wireshark > Folders shows it),
-- or load it once: tshark -X lua_script:vinet.lua ...

local vinet = Proto("vinet", "vinet")

local HEADER_SIZE, FOOTER_SIZE, TAG_SIZE = 35, 9, 9
local STOP = "VORN_HEADER_STOP"
local TAGS = { "VIMHEADER", "VMMHEADER", "VSOHEADER", "VU1HEADER", "VU2HEADER",
               "VU3HEADER", "VU4HEADER", "VCMHEADER", "VRSHEADER" }
local TYPE_OF_TAG = {}
for i, tag in ipairs(TAGS) do TYPE_OF_TAG[tag] = i - 1 end

local TYPE_NAMES = { [0] = "IMAGE", [1] = "MMDATA", [2] = "SOUND", [3] = "USER1", [4] = "USER2",
                     [5] = "USER3", [6] = "USER4", [7] = "COMMAND", [8] = "RESPONSE" }
local T_IMAGE, T_SOUND, T_COMMAND, T_RESPONSE = 0, 2, 7, 8

local GREETING_TEXT = "VORN Laboratories Server 1.0"
local GREETING = GREETING_TEXT:gsub(".", "%0\0") .. "\0\0"

local COMMANDS = { [0] = "INET_CMD_LOAD", [1] = "INET_CMD_SAVE", [2] = "INET_CMD_CREATE_WIN",
                   [3] = "INET_CMD_SIZE_WIN", [4] = "INET_CMD_CLOSE_WIN", [5] = "INET_CMD_SHOW_WIN",
                   [6] = "INET_CMD_SET_RECT", [8] = "INET_CMD_ATTACH_BITMAP", [9] = "INET_CMD_FREE_BITMAP",
                   [10] = "INET_CMD_GET_MAG_GLASS_DATA" }
local RESULTS = { [1] = "INET_SUCCESS", [0] = "INET_FAILURE", [-1] = "INET_ERR_NO_MEMORY",
                  [-2] = "INET_ERR_NO_BITMAP", [-5] = "INET_ERR_FILE_WRITE", [-7] = "INET_ERR_FILE_OPEN",
                  [-13] = "INET_ERR_INVALID_PARAMETER", [-270] = "INET_ERR_HOST_NOT_FOUND",
                  [-271] = "INET_ERR_NO_EVENT_WINDOW", [-272] = "INET_ERR_NOT_CONNECTED",
                  [-273] = "INET_ERR_NO_HOST_NAME", [-274] = "INET_ERR_NOT_LISTENING",
                  [-275] = "INET_ERR_NO_PENDING_CONNECTION", [-276] = "INET_ERR_CONNECTION_REFUSED",
                  [-277] = "INET_ERR_ALREADY_CONNECTED", [-278] = "INET_ERR_NETWORK_UNREACHABLE",
                  [-279] = "INET_ERR_TIMED_OUT", [-280] = "INET_ERR_NETWORK_DOWN",
                  [-281] = "INET_ERR_NO_BUFFERS", [-282] = "INET_ERR_TOO_MANY_SOCKETS",
                  [-283] = "INET_ERR_WOULD_BLOCK", [-284] = "INET_ERR_SOCKET",
                  [-285] = "INET_ERR_CONNECTION_RESET", [-286] = "INET_ERR_INVALID_DATA" }
local P_INT, P_UINT, P_CHAR, P_UCHAR, P_STRING, P_USHORT, P_SHORT, P_BUFFER = 0, 1, 2, 3, 4, 6, 7, 8
local PARAM_TYPES = { [P_INT] = "INET_PARAM_INT", [P_UINT] = "INET_PARAM_UINT", [P_CHAR] = "INET_PARAM_CHAR",
                      [P_UCHAR] = "INET_PARAM_UCHAR", [P_STRING] = "INET_PARAM_STRING",
                      [P_USHORT] = "INET_PARAM_USHORT", [P_SHORT] = "INET_PARAM_SHORT",
                      [P_BUFFER] = "INET_PARAM_BUFFER" }

local f = {
  frame = ProtoField.none("vinet.frame", "Frame"),
  type = ProtoField.uint8("vinet.type", "Frame type", base.DEC, TYPE_NAMES),
  tag = ProtoField.string("vinet.tag", "Header tag"),
  -- Ten digits may say more than 32 bits hold.
  length = ProtoField.uint64("vinet.length", "Announced body length", base.DEC),
  stop = ProtoField.string("vinet.stop", "Stop marker"),
  body = ProtoField.bytes("vinet.body", "Body"),
  footer = ProtoField.string("vinet.footer", "Footer tag"),
  greeting = ProtoField.string("vinet.greeting", "Server greeting"),
  unframed = ProtoField.bytes("vinet.unframed", "Unframed bytes"),
  unframed_length = ProtoField.uint32("vinet.unframed.length", "Unframed bytes", base.DEC),

  image_format = ProtoField.string("vinet.image.format", "Image format"),
  image_size = ProtoField.uint32("vinet.image.size", "Image file size", base.DEC),
  image_width = ProtoField.int32("vinet.image.width", "Width", base.DEC),
  image_height = ProtoField.int32("vinet.image.height", "Height", base.DEC),
  image_bits = ProtoField.uint16("vinet.image.bits", "Bits per pixel", base.DEC),
  bmp_file_size = ProtoField.uint32("vinet.bmp.file_size", "File size field", base.DEC),
  bmp_reserved = ProtoField.uint32("vinet.bmp.reserved", "Reserved", base.HEX),
  bmp_offset = ProtoField.uint32("vinet.bmp.data_offset", "Pixel data offset", base.DEC),
  bmp_header_size = ProtoField.uint32("vinet.bmp.header_size", "Info header size", base.DEC),
  bmp_planes = ProtoField.uint16("vinet.bmp.planes", "Planes", base.DEC),
  bmp_compression = ProtoField.uint32("vinet.bmp.compression", "Compression", base.DEC,
                                      { [0] = "BI_RGB", [1] = "BI_RLE8", [2] = "BI_RLE4", [3] = "BI_BITFIELDS",
                                        [4] = "BI_JPEG", [5] = "BI_PNG" }),
  bmp_image_size = ProtoField.uint32("vinet.bmp.image_size", "Pixel data size field", base.DEC),
  bmp_xppm = ProtoField.int32("vinet.bmp.x_pels_per_meter", "Horizontal resolution (pixels/m)", base.DEC),
  bmp_yppm = ProtoField.int32("vinet.bmp.y_pels_per_meter", "Vertical resolution (pixels/m)", base.DEC),
  bmp_colors = ProtoField.uint32("vinet.bmp.colors_used", "Colours used", base.DEC),
  bmp_important = ProtoField.uint32("vinet.bmp.colors_important", "Important colours", base.DEC),
  png_depth = ProtoField.uint8("vinet.png.bit_depth", "Bit depth", base.DEC),
  png_color = ProtoField.uint8("vinet.png.color_type", "Colour type", base.DEC,
                               { [0] = "grey", [2] = "RGB", [3] = "palette", [4] = "grey + alpha", [6] = "RGBA" }),
  png_interlace = ProtoField.uint8("vinet.png.interlace", "Interlace", base.DEC, { [0] = "none", [1] = "Adam7" }),
  jpeg_marker = ProtoField.uint8("vinet.jpeg.sof", "Start-of-frame marker", base.HEX),
  jpeg_precision = ProtoField.uint8("vinet.jpeg.precision", "Sample precision", base.DEC),
  jpeg_components = ProtoField.uint8("vinet.jpeg.components", "Components", base.DEC),

  sound_tag = ProtoField.uint16("vinet.sound.format_tag", "wFormatTag", base.DEC, { [1] = "PCM" }),
  sound_channels = ProtoField.uint16("vinet.sound.channels", "nChannels", base.DEC),
  sound_rate = ProtoField.uint32("vinet.sound.rate", "nSamplesPerSec", base.DEC),
  sound_avg = ProtoField.uint32("vinet.sound.avg_bytes", "nAvgBytesPerSec", base.DEC),
  sound_align = ProtoField.uint16("vinet.sound.block_align", "nBlockAlign", base.DEC),
  sound_bits = ProtoField.uint16("vinet.sound.bits", "wBitsPerSample", base.DEC),
  sound_cb = ProtoField.uint16("vinet.sound.cb_size", "cbSize", base.DEC),
  sound_extra = ProtoField.bytes("vinet.sound.extra", "Extra format bytes"),
  wave_data = ProtoField.uint32("vinet.sound.lp_data", "lpData", base.HEX),
  wave_buffer = ProtoField.uint32("vinet.sound.buffer_length", "dwBufferLength", base.DEC),
  wave_recorded = ProtoField.uint32("vinet.sound.bytes_recorded", "dwBytesRecorded", base.DEC),
  wave_user = ProtoField.uint32("vinet.sound.user", "dwUser", base.HEX),
  wave_flags = ProtoField.uint32("vinet.sound.flags", "dwFlags", base.HEX),
  wave_loops = ProtoField.uint32("vinet.sound.loops", "dwLoops", base.DEC),
  wave_next = ProtoField.uint32("vinet.sound.lp_next", "lpNext", base.HEX),
  wave_reserved = ProtoField.uint32("vinet.sound.reserved", "reserved", base.HEX),
  samples = ProtoField.bytes("vinet.sound.samples", "Samples"),

  cmd_code = ProtoField.uint32("vinet.cmd.code", "Command code", base.DEC, COMMANDS),
  cmd_id = ProtoField.uint32("vinet.cmd.id", "Command id", base.DEC),
  cmd_count = ProtoField.int32("vinet.cmd.count", "Parameter count", base.DEC),
  cmd_list_ref = ProtoField.uint32("vinet.cmd.list_ref", "Reserved (list reference)", base.HEX),
  cmd_extra_size = ProtoField.uint32("vinet.cmd.extra_size", "Extra block size", base.DEC),
  cmd_extra_ref = ProtoField.uint32("vinet.cmd.extra_ref", "Reserved (extra reference)", base.HEX),
  rsp_result = ProtoField.int32("vinet.rsp.result", "Result", base.DEC, RESULTS),
  param = ProtoField.none("vinet.param", "Parameter"),
  param_type = ProtoField.uint32("vinet.param.type", "Type", base.DEC, PARAM_TYPES),
  param_size = ProtoField.uint32("vinet.param.size", "Data size", base.DEC),
  param_int = ProtoField.int32("vinet.param.int", "Value", base.DEC),
  param_uint = ProtoField.uint32("vinet.param.uint", "Value", base.DEC),
  param_char = ProtoField.int8("vinet.param.char", "Value", base.DEC),
  param_uchar = ProtoField.uint8("vinet.param.uchar", "Value", base.DEC),
  param_short = ProtoField.int16("vinet.param.short", "Value", base.DEC),
  param_ushort = ProtoField.uint16("vinet.param.ushort", "Value", base.DEC),
  param_reserved = ProtoField.uint32("vinet.param.reserved", "Reserved (data reference)", base.HEX),
  param_string = ProtoField.string("vinet.param.string", "String", base.UNICODE),
  param_buffer = ProtoField.bytes("vinet.param.buffer", "Buffer"),
  cmd_extra = ProtoField.bytes("vinet.cmd.extra", "Extra block"),
}
local field_list = {}
for _, field in pairs(f) do field_list[#field_list + 1] = field end
vinet.fields = field_list

local e_malformed = ProtoExpert.new("vinet.malformed", "Malformed vinet frame", expert.group.MALFORMED,
                                    expert.severity.ERROR)
local e_note = ProtoExpert.new("vinet.note", "vinet", expert.group.PROTOCOL, expert.severity.NOTE)
vinet.experts = { e_malformed, e_note }

vinet.prefs.tcp_port = Pref.uint("TCP port", 5000, "A port always read as vinet (0: none); " ..
                                 "on other ports vinet is found by its first bytes")

-- What the bytes `s` start with: "greeting", "header" (a complete header's first 35
-- bytes, or a tag and stop marker around a bad length field), "partial" (too short to
-- tell, but could become one of those), or nil.
local function classify(s)
  local n = #s
  if n >= #GREETING then
    if s:sub(1, #GREETING) == GREETING then return "greeting" end
  elseif n > 0 and GREETING:sub(1, n) == s then
    return "partial"
  end
  if n >= HEADER_SIZE then
    if TYPE_OF_TAG[s:sub(1, TAG_SIZE)] and s:sub(20, 35) == STOP then return "header" end
    return nil
  end
  if n == 0 or s:byte(1) ~= 86 then return nil end -- "V"
  for _, tag in ipairs(TAGS) do
    if tag:sub(1, math.min(n, TAG_SIZE)) == s:sub(1, TAG_SIZE) then
      -- Whole, a tag and the stop marker are a header whatever the ten characters
      -- between them hold (a bad length is marked on the frame), so a start may hold
      -- any of them, then as much of the marker as it reaches.
      if n <= 19 or s:sub(20) == STOP:sub(1, n - 19) then return "partial" end
      return nil
    end
  end
  return nil
end

-- The first place from `from` (1-based) where a frame, the greeting or the start of one
-- of them could begin in `s`, or nil.
local function next_start(s, from)
  local at = from
  while true do
    local p = s:find("V", at, true)
    if not p then return nil end
    if classify(s:sub(p, p + 63)) then return p end
    at = p + 1
  end
end

local function add_le(tree, field, tvb, offset, size)
  return tree:add_le(field, tvb(offset, size))
end

-- Image bodies: the image file's own header fields.
local function dissect_image(body, tree)
  local n = body:len()
  tree:add(f.image_size, body, n):set_generated()
  if n >= 26 and body(0, 2):string() == "BM" then
    tree:add(f.image_format, body(0, 2), "BMP")
    add_le(tree, f.bmp_file_size, body, 2, 4)
    add_le(tree, f.bmp_reserved, body, 6, 4)
    add_le(tree, f.bmp_offset, body, 10, 4)
    local header = body(14, 4):le_uint()
    add_le(tree, f.bmp_header_size, body, 14, 4)
    local width, height
    if header == 12 then -- the old core header: 16-bit sizes
      width, height = body(18, 2):le_uint(), body(20, 2):le_int()
      tree:add(f.image_width, body(18, 2), width)
      tree:add(f.image_height, body(20, 2), height)
      add_le(tree, f.bmp_planes, body, 22, 2)
      add_le(tree, f.image_bits, body, 24, 2)
    elseif header >= 40 and n >= 54 then
      width, height = body(18, 4):le_int(), body(22, 4):le_int()
      add_le(tree, f.image_width, body, 18, 4)
      add_le(tree, f.image_height, body, 22, 4)
      add_le(tree, f.bmp_planes, body, 26, 2)
      add_le(tree, f.image_bits, body, 28, 2)
      add_le(tree, f.bmp_compression, body, 30, 4)
      add_le(tree, f.bmp_image_size, body, 34, 4)
      add_le(tree, f.bmp_xppm, body, 38, 4)
      add_le(tree, f.bmp_yppm, body, 42, 4)
      add_le(tree, f.bmp_colors, body, 46, 4)
      add_le(tree, f.bmp_important, body, 50, 4)
    else
      tree:add_proto_expert_info(e_malformed, "BMP info header of unknown size " .. header)
      return "BMP"
    end
    local stated = body(2, 4):le_uint()
    if stated ~= n then
      tree:add_proto_expert_info(e_note, "the BMP file size field says " .. stated .. " bytes, the body has " .. n)
    end
    return string.format("BMP %dx%d", width, math.abs(height))
  elseif n >= 33 and body(0, 8):bytes():tohex():upper() == "89504E470D0A1A0A" and body(12, 4):string() == "IHDR" then
    tree:add(f.image_format, body(0, 8), "PNG")
    tree:add(f.image_width, body(16, 4), body(16, 4):uint())
    tree:add(f.image_height, body(20, 4), body(20, 4):uint())
    tree:add(f.png_depth, body(24, 1))
    tree:add(f.png_color, body(25, 1))
    tree:add(f.png_interlace, body(28, 1))
    return string.format("PNG %dx%d", body(16, 4):uint(), body(20, 4):uint())
  elseif n >= 4 and body(0, 2):uint() == 0xFFD8 then
    tree:add(f.image_format, body(0, 2), "JPEG")
    -- Walk the marker segments to the frame header.
    local pos = 2
    while pos + 4 <= n do
      if body(pos, 1):uint() ~= 0xFF then break end
      local marker = body(pos + 1, 1):uint()
      if marker == 0xFF then
        pos = pos + 1
      elseif marker == 0x01 or (marker >= 0xD0 and marker <= 0xD7) then
        pos = pos + 2
      else
        local size = body(pos + 2, 2):uint()
        if marker >= 0xC0 and marker <= 0xCF and marker ~= 0xC4 and marker ~= 0xC8 and marker ~= 0xCC then
          if pos + 10 > n then break end
          tree:add(f.jpeg_marker, body(pos + 1, 1))
          tree:add(f.jpeg_precision, body(pos + 4, 1))
          tree:add(f.image_height, body(pos + 5, 2), body(pos + 5, 2):uint())
          tree:add(f.image_width, body(pos + 7, 2), body(pos + 7, 2):uint())
          tree:add(f.jpeg_components, body(pos + 9, 1))
          return string.format("JPEG %dx%d", body(pos + 7, 2):uint(), body(pos + 5, 2):uint())
        end
        if marker == 0xDA or size < 2 then break end
        pos = pos + 2 + size
      end
    end
    return "JPEG"
  end
  tree:add(f.image_format, body, "unknown")
  return "unknown format"
end

-- Sound bodies: WAVEFORMATEX, its extra bytes unless PCM, WAVEHDR, the samples.
local function dissect_sound(body, tree)
  local n = body:len()
  if n < 18 then
    tree:add_proto_expert_info(e_malformed, "a sound body holds at least an 18-byte format block, not " .. n)
    return "too short"
  end
  local tag, cb = body(0, 2):le_uint(), body(16, 2):le_uint()
  add_le(tree, f.sound_tag, body, 0, 2)
  add_le(tree, f.sound_channels, body, 2, 2)
  add_le(tree, f.sound_rate, body, 4, 4)
  add_le(tree, f.sound_avg, body, 8, 4)
  add_le(tree, f.sound_align, body, 12, 2)
  add_le(tree, f.sound_bits, body, 14, 2)
  add_le(tree, f.sound_cb, body, 16, 2)
  local format = 18
  if tag ~= 1 then
    format = 18 + cb
    if cb > 0 and format <= n then tree:add(f.sound_extra, body(18, cb)) end
  end
  if n < format + 32 then
    tree:add_proto_expert_info(e_malformed, "the wave header needs " .. (format + 32) .. " bytes, the body has " .. n)
    return "wave header missing"
  end
  local names = { f.wave_data, f.wave_buffer, f.wave_recorded, f.wave_user, f.wave_flags, f.wave_loops,
                  f.wave_next, f.wave_reserved }
  for i, field in ipairs(names) do add_le(tree, field, body, format + 4 * (i - 1), 4) end
  local samples = body(format + 8, 4):le_uint()
  local have = n - format - 32
  if samples > have then
    tree:add_proto_expert_info(e_malformed, "dwBytesRecorded says " .. samples .. " bytes, the body holds " .. have)
  elseif samples > 0 then
    tree:add(f.samples, body(format + 32, samples))
  end
  return string.format("%s, %d ch, %d Hz, %d bit, %d sample bytes", tag == 1 and "PCM" or ("format " .. tag),
                       body(2, 2):le_uint(), body(4, 4):le_uint(), body(14, 2):le_uint(), samples)
end

local function describe_value(ptype, record)
  if ptype == P_INT then return tostring(record(8, 4):le_int()) end
  if ptype == P_UINT then return tostring(record(8, 4):le_uint()) end
  if ptype == P_CHAR then return tostring(record(8, 1):le_int()) end
  if ptype == P_UCHAR then return tostring(record(8, 1):le_uint()) end
  if ptype == P_SHORT then return tostring(record(8, 2):le_int()) end
  if ptype == P_USHORT then return tostring(record(8, 2):le_uint()) end
  return nil
end

local VALUE_FIELDS = { [P_INT] = { f.param_int, 4 }, [P_UINT] = { f.param_uint, 4 }, [P_CHAR] = { f.param_char, 1 },
                       [P_UCHAR] = { f.param_uchar, 1 }, [P_SHORT] = { f.param_short, 2 },
                       [P_USHORT] = { f.param_ushort, 2 } }

-- Command and response bodies: the fixed words, the records, their data, the extra block.
local function dissect_packet(body, tree, response)
  local n = body:len()
  local fixed = response and 28 or 24
  local kind = response and "response" or "command"
  if n < fixed then
    tree:add_proto_expert_info(e_malformed, "a " .. kind .. " body holds at least " .. fixed .. " bytes, not " .. n)
    return "too short"
  end
  local code, id, count, extra = body(0, 4):le_uint(), body(4, 4):le_uint(), body(8, 4):le_int(), body(16, 4):le_uint()
  add_le(tree, f.cmd_code, body, 0, 4)
  add_le(tree, f.cmd_id, body, 4, 4)
  add_le(tree, f.cmd_count, body, 8, 4)
  add_le(tree, f.cmd_list_ref, body, 12, 4)
  add_le(tree, f.cmd_extra_size, body, 16, 4)
  add_le(tree, f.cmd_extra_ref, body, 20, 4)
  local summary = string.format("%s #%d", COMMANDS[code] or ("code " .. code), id)
  if response then
    add_le(tree, f.rsp_result, body, 24, 4)
    local result = body(24, 4):le_int()
    summary = summary .. " result " .. result .. (RESULTS[result] and (" " .. RESULTS[result]) or "")
  end
  if count < 0 or fixed + 12 * count > n then
    tree:add_proto_expert_info(e_malformed, "the parameter count " .. count .. " does not fit the body of " .. n .. " bytes")
    return summary .. ", bad parameter count"
  end
  -- The data of strings and buffers follow all the records, in record order.
  local data = fixed + 12 * count
  local values = {}
  for i = 0, count - 1 do
    local record = body(fixed + 12 * i, 12)
    local ptype, size = record(0, 4):le_uint(), record(4, 4):le_uint()
    local item = tree:add(f.param, record)
    item:add_le(f.param_type, record(0, 4))
    item:add_le(f.param_size, record(4, 4))
    local text
    if ptype == P_STRING or ptype == P_BUFFER then
      item:add_le(f.param_reserved, record(8, 4))
      if data + size > n then
        item:add_proto_expert_info(e_malformed, "the data of " .. size .. " bytes run past the body")
        return summary .. ", parameter data past the body"
      end
      if ptype == P_STRING and size > 0 then
        local range = body(data, size)
        item:add_packet_field(f.param_string, range, ENC_UTF_16 + ENC_LITTLE_ENDIAN)
        text = '"' .. range:le_ustring() .. '"'
        if size % 2 ~= 0 or range(size - 2, 2):le_uint() ~= 0 then
          item:add_proto_expert_info(e_malformed, "a string's data are UTF-16 units ending in a 0 unit")
        end
      elseif size > 0 then
        item:add(f.param_buffer, body(data, size))
        text = size .. " bytes"
      else
        text = "no data"
      end
      data = data + size
    elseif VALUE_FIELDS[ptype] then
      local vf = VALUE_FIELDS[ptype]
      item:add_le(vf[1], record(8, vf[2]))
      text = describe_value(ptype, record)
      if size ~= 0 then item:add_proto_expert_info(e_note, "a number with a data size of " .. size .. " (no data follow)") end
    else
      item:add_le(f.param_uint, record(8, 4))
      item:add_proto_expert_info(e_malformed, "unknown parameter type " .. ptype)
      text = "?"
    end
    item:set_text(string.format("Parameter %d: %s %s", i + 1, PARAM_TYPES[ptype] or ("type " .. ptype), text))
    values[#values + 1] = text
  end
  if data + extra > n then
    tree:add_proto_expert_info(e_malformed, "the extra block of " .. extra .. " bytes runs past the body")
  else
    if extra > 0 then tree:add(f.cmd_extra, body(data, extra)) end
    if data + extra < n then
      tree:add_proto_expert_info(e_malformed, (n - data - extra) .. " bytes after the extra block")
    end
  end
  if #values > 0 then summary = summary .. " (" .. table.concat(values, ", ") .. ")" end
  if extra > 0 then summary = summary .. " + " .. extra .. " extra bytes" end
  return summary
end

-- The announced length, or nil unless the field is ten decimal digits.
local function length_of(header)
  local text = header:sub(10, 19)
  return text:match("^%d%d%d%d%d%d%d%d%d%d$") and tonumber(text) or nil
end

-- Where a whole header (tag and stop marker) begins in the first `n` bytes of `s`, as
-- an offset from 0, or nil. The receiver abandons a frame at such a header, even one
-- inside a body that announces more.
local function whole_header_in(s, n)
  local at = 4
  while true do
    -- A plain search is many times faster than a pattern over a large body.
    local k = s:find("HEADER", at, true)
    if not k or k - 3 > n then return nil end
    k = k - 3
    if TYPE_OF_TAG[s:sub(k, k + TAG_SIZE - 1)] and s:sub(k + 19, k + 34) == STOP then return k - 1 end
    at = k + 4
  end
end

-- The frame at `offset`, its header checked, with `body_size` body bytes and then the
-- footer tag if `complete`. Returns its summary.
local function dissect_frame(tvb, offset, body_size, complete, tree)
  local tag = tvb(offset, TAG_SIZE):string()
  local ftype = TYPE_OF_TAG[tag]
  local length_text = tvb(offset + TAG_SIZE, 10):string()
  local item = tree:add(f.frame, tvb(offset, HEADER_SIZE + body_size + (complete and FOOTER_SIZE or 0)))
  item:add(f.type, tvb(offset, TAG_SIZE), ftype)
  item:add(f.tag, tvb(offset, TAG_SIZE))
  local length = length_of(tvb(offset, HEADER_SIZE):string())
  local li = item:add(f.length, tvb(offset + TAG_SIZE, 10), UInt64(length or 0))
  item:add(f.stop, tvb(offset + 19, 16))
  local malformed
  if not length then
    li:add_proto_expert_info(e_malformed, "the length field is not ten decimal digits: " .. length_text)
    malformed = "bad length field"
  elseif not complete then
    item:add_proto_expert_info(e_malformed, "frame cut short after " .. body_size .. " of " .. length ..
                               " body bytes: the next header begins there")
    malformed = "cut short"
  end
  local summary = TYPE_NAMES[ftype]
  local body = tvb(offset + HEADER_SIZE, body_size)
  if not malformed then
    item:add(f.body, body)
    local footer = tvb(offset + HEADER_SIZE + body_size, FOOTER_SIZE)
    local fi = item:add(f.footer, footer)
    if footer:string() ~= tag:gsub("HEADER", "FOOTER") then
      fi:add_proto_expert_info(e_malformed, "the footer tag should be " .. tag:gsub("HEADER", "FOOTER"))
      malformed = "bad footer"
    end
    local detail
    if ftype == T_IMAGE then
      detail = dissect_image(body, item)
    elseif ftype == T_SOUND then
      detail = dissect_sound(body, item)
    elseif ftype == T_COMMAND or ftype == T_RESPONSE then
      detail = dissect_packet(body, item, ftype == T_RESPONSE)
    end
    summary = summary .. " " .. (detail and (detail .. ", ") or "") .. body_size .. " bytes"
  end
  if malformed then summary = summary .. " [malformed: " .. malformed .. "]" end
  item:set_text("vinet " .. summary)
  return summary
end

-- A frame still arriving is looked at again with each segment while it holds fewer
-- body bytes than this, then each time it has grown by a quarter: a new header that
-- cuts it short is found soon after it arrives, and a large body is searched a few
-- dozen times, not once a segment.
local LOOK_EACH_SEGMENT = 64 * 1024

-- When a run TCP reassembled for us ends in something incomplete, TCP hands the whole
-- run back later with more bytes, in the same packet. What the first call showed is
-- remembered here, so that it is not shown twice.
local shown_before

-- Cuts the stream into greeting, frames and unframed runs. Asks TCP for more bytes
-- where one of them is not complete yet.
local function dissect(tvb, pinfo, tree)
  local len = tvb:len()
  local skip, summaries = 0, {}
  local before = shown_before
  shown_before = nil
  if before and before.number == pinfo.number and len > before.offset and tvb:raw(0, #before.head) == before.head then
    skip = before.offset
    for i, text in ipairs(before.summaries) do summaries[i] = text end
  end
  local offset, root, items = 0, nil, 0
  local function place()
    root = root or tree:add(vinet, tvb())
    items = items + 1
    return root
  end
  local function more(bytes)
    pinfo.desegment_offset = offset
    pinfo.desegment_len = bytes
    shown_before = { number = pinfo.number, offset = offset, head = tvb:raw(0, math.min(offset, 64)),
                     summaries = summaries }
  end
  while offset < len do
    local head = tvb:raw(offset, math.min(len - offset, 64))
    local kind = classify(head)
    if kind == "partial" then
      -- The next byte may already tell (the receiver does not wait for a whole header
      -- to see that bytes begin none).
      more(DESEGMENT_ONE_MORE_SEGMENT)
      break
    end
    local size, show
    if kind == "greeting" then
      size = #GREETING
      show = function(t)
        t:add(f.greeting, tvb(offset, size - 2), GREETING_TEXT)
        return "greeting \"" .. GREETING_TEXT .. "\""
      end
    elseif kind == "header" then
      local length = length_of(head)
      local body_size, complete = length, true
      if length then
        size = HEADER_SIZE + length + FOOTER_SIZE
        local held = math.min(len - offset, size) - HEADER_SIZE
        local cut = held > 0 and whole_header_in(tvb:raw(offset + HEADER_SIZE, held), math.min(held, length))
        if cut then
          body_size, complete = cut, false
          size = HEADER_SIZE + cut
        elseif len - offset < size then
          more(held < LOOK_EACH_SEGMENT and DESEGMENT_ONE_MORE_SEGMENT or
               math.min(size - (len - offset), math.floor(held / 4)))
          break
        -- A footer out of place: a frame cut short is followed at once by a new header.
        elseif tvb(offset + size - FOOTER_SIZE, FOOTER_SIZE):string() ~= head:sub(1, TAG_SIZE):gsub("HEADER", "FOOTER") then
          local rest = tvb:raw(offset + HEADER_SIZE, size - HEADER_SIZE)
          local p = next_start(rest, 1)
          while p and classify(rest:sub(p, p + 63)) == "partial" do p = next_start(rest, p + 1) end
          if p then
            body_size, complete = p - 1, false
            size = HEADER_SIZE + body_size
          end
        end
      else
        -- No length to go by: up to the next header, or all there is.
        local rest = tvb:raw(offset + HEADER_SIZE, len - offset - HEADER_SIZE)
        local p = next_start(rest, 1)
        body_size, complete = p and p - 1 or #rest, false
        size = HEADER_SIZE + body_size
      end
      show = function(t) return dissect_frame(tvb, offset, body_size, complete, t) end
    else
      -- Unframed bytes, up to where a frame or the greeting begins.
      local rest = tvb:raw(offset, len - offset)
      local p = next_start(rest, 2)
      size = p and p - 1 or #rest
      show = function(t)
        t:add(f.unframed, tvb(offset, size))
        t:add(f.unframed_length, tvb(offset, size), size)
        return size .. " unframed bytes"
      end
    end
    if offset + size > skip then summaries[#summaries + 1] = show(place()) end
    offset = offset + size
  end
  if #summaries > 0 then
    pinfo.cols.protocol = "VINET"
    pinfo.cols.info = table.concat(summaries, "; ")
  end
  if root then root:append_text(", " .. items .. (items == 1 and " item" or " items")) end
  return len
end

function vinet.dissector(tvb, pinfo, tree)
  return dissect(tvb, pinfo, tree)
end

-- A connection is vinet when its first bytes are a header or the greeting.
local function heuristic(tvb, pinfo, tree)
  local n = tvb:len()
  if n < 16 then return false end
  local kind = classify(tvb:raw(0, math.min(n, 64)))
  if kind ~= "header" and kind ~= "greeting" and not (kind == "partial" and n >= 16) then return false end
  pinfo.conversation = vinet
  dissect(tvb, pinfo, tree)
  return true
end
vinet:register_heuristic("tcp", heuristic)

local registered_port = 0
function vinet.prefs_changed()
  local tcp = DissectorTable.get("tcp.port")
  if registered_port ~= 0 then tcp:remove(registered_port, vinet) end
  registered_port = vinet.prefs.tcp_port
  if registered_port ~= 0 then tcp:add(registered_port, vinet) end
end
DissectorTable.get("tcp.port"):add(vinet.prefs.tcp_port, vinet)
registered_port = vinet.prefs.tcp_port
