// Names and texts of the public result codes, generated from the one list.
#include "vinet/base.h"

extern "C" {

VINET_API const char* VINET_CALL V_InetResultName(int32_t result) {
  switch (result) {
#define VINET_NAME_(name, value, text) \
  case value:                          \
    return #name;
    VINET_RESULT_CODES(VINET_NAME_)
#undef VINET_NAME_
  }
  return nullptr;
}

VINET_API const char* VINET_CALL V_InetResultText(int32_t result) {
  switch (result) {
#define VINET_TEXT_(name, value, text) \
  case value:                          \
    return text;
    VINET_RESULT_CODES(VINET_TEXT_)
#undef VINET_TEXT_
  }
  return "unknown result code";
}

}  // extern "C"
