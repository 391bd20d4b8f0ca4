// UTF-16 string helpers, portable and shared by both backends. wsprintfW writes at most
// 1024 units, terminator included, whatever the format and arguments ask for.
#include <cstdarg>
#include <cstdint>

#include "platform/platform.h"

namespace vinet::plat {

namespace {

constexpr int kFormatLimit = 1024;  // Windows' own limit for wsprintf, terminator included
// Widths are cut here while being parsed; more could never be written anyway.
constexpr int kWidthCap = kFormatLimit;

const WCHAR kNullText[] = u"(null)";

class Sink {
 public:
  explicit Sink(LPWSTR out) : out_(out) {}
  void Put(WCHAR c) {
    if (used_ < kFormatLimit - 1) out_[used_++] = c;
  }
  void Repeat(WCHAR c, int count) {
    for (int i = 0; i < count; ++i) Put(c);
  }
  int Finish() {
    out_[used_] = 0;
    return used_;
  }

 private:
  LPWSTR out_;
  int used_ = 0;
};

struct Field {
  bool left = false;
  bool zero = false;
  int width = 0;
};

// Pads `body` (of `length` units, after an optional sign) to the field width.
void Emit(Sink& sink, const Field& field, WCHAR sign, const WCHAR* body, int length) {
  int total = length + (sign != 0 ? 1 : 0);
  int pad = field.width > total ? field.width - total : 0;
  if (field.left) {
    if (sign != 0) sink.Put(sign);
    for (int i = 0; i < length; ++i) sink.Put(body[i]);
    sink.Repeat(u' ', pad);
  } else if (field.zero) {
    if (sign != 0) sink.Put(sign);
    sink.Repeat(u'0', pad);
    for (int i = 0; i < length; ++i) sink.Put(body[i]);
  } else {
    sink.Repeat(u' ', pad);
    if (sign != 0) sink.Put(sign);
    for (int i = 0; i < length; ++i) sink.Put(body[i]);
  }
}

void EmitNumber(Sink& sink, const Field& field, std::uint64_t magnitude, bool negative,
                unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  WCHAR text[24];
  int n = 0;
  do {
    text[n++] = static_cast<WCHAR>(digits[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  WCHAR body[24];
  for (int i = 0; i < n; ++i) body[i] = text[n - 1 - i];
  Emit(sink, field, negative ? u'-' : WCHAR{0}, body, n);
}

}  // namespace

int lstrlenW(LPCWSTR text) {
  if (text == nullptr) return 0;
  int n = 0;
  while (text[n] != 0) ++n;
  return n;
}

LPWSTR lstrcpyW(LPWSTR destination, LPCWSTR source) {
  if (destination == nullptr || source == nullptr) return nullptr;
  LPWSTR d = destination;
  while ((*d++ = *source++) != 0) {
  }
  return destination;
}

int wsprintfW(LPWSTR out, LPCWSTR format, ...) {
  if (out == nullptr) return 0;
  Sink sink(out);
  if (format == nullptr) return sink.Finish();
  va_list args;
  va_start(args, format);
  for (const WCHAR* p = format; *p != 0; ++p) {
    if (*p != u'%') {
      sink.Put(*p);
      continue;
    }
    ++p;
    Field field;
    for (;; ++p) {
      if (*p == u'-') field.left = true;
      else if (*p == u'0') field.zero = true;
      else break;
    }
    while (*p >= u'0' && *p <= u'9') {
      field.width = field.width * 10 + (*p - u'0');
      if (field.width > kWidthCap) field.width = kWidthCap;
      ++p;
    }
    bool isLong = false;
    if (*p == u'l') {
      isLong = true;
      ++p;
    }
    switch (*p) {
      case 0:
        --p;  // a lone '%' at the end: stop at the terminator
        break;
      case u'%':
        sink.Put(u'%');
        break;
      case u'c': {
        WCHAR c = static_cast<WCHAR>(va_arg(args, int));
        Emit(sink, field, 0, &c, 1);
        break;
      }
      case u's': {
        LPCWSTR text = va_arg(args, LPCWSTR);
        if (text == nullptr) text = kNullText;
        // Padding is worked out from a length cut at the limit, so a long string is
        // not walked further than could be written.
        int length = 0;
        while (length < kFormatLimit && text[length] != 0) ++length;
        Field plain = field;
        plain.zero = false;
        Emit(sink, plain, 0, text, length);
        break;
      }
      case u'd':
      case u'i': {
        long long v = isLong ? va_arg(args, long) : va_arg(args, int);
        std::uint64_t magnitude =
            v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        EmitNumber(sink, field, magnitude, v < 0, 10, false);
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        std::uint64_t v = isLong ? va_arg(args, unsigned long) : va_arg(args, unsigned int);
        EmitNumber(sink, field, v, false, *p == u'u' ? 10 : 16, *p == u'X');
        break;
      }
      default:  // unknown conversions are copied as they stand, as Windows does
        sink.Put(*p);
        break;
    }
  }
  va_end(args);
  return sink.Finish();
}

}  // namespace vinet::plat
