// Typed array arguments of tavik._tavik: buffer acquisition, the format-string check and the
// layout checks of a one-dimensional array of one element type.
#include <cctype>
#include <limits>

#include "_tavik.hpp"

namespace tavik::binding {

namespace {

struct ElementInfo {
  const char* name;
  char kind;  // 's' signed, 'u' unsigned, 'f' floating
  std::size_t size;
};

ElementInfo element_info(ElementType e) noexcept {
  switch (e) {
    case ElementType::CapInt16: return {"CapInt16", 's', 2};
    case ElementType::CapInt32: return {"CapInt32", 's', 4};
    case ElementType::CapInt64: return {"CapInt64", 's', 8};
    case ElementType::CapFloat32: return {"CapFloat32", 'f', 4};
    case ElementType::CapFloat64: return {"CapFloat64", 'f', 8};
    case ElementType::NodeIdxUInt32: return {"NodeIdxUInt32", 'u', 4};
    case ElementType::NodeIdxUInt64: return {"NodeIdxUInt64", 'u', 8};
  }
  return {"?", '?', 0};
}

// One item character of the struct syntax. Kinds: 's' signed, 'u' unsigned, 'f' floating,
// 'z' complex, 'c' character, 'o' object. A standard size of 0 means "none".
struct ItemInfo {
  char kind;
  std::size_t native_size;
  std::size_t native_align;
  std::size_t standard_size;
  const char* description;
};

template <class T>
constexpr ItemInfo item(char kind, std::size_t standard, const char* description) {
  return {kind, sizeof(T), alignof(T), standard, description};
}

// Item info of character c (with the "Z" prefix when complex); false for no item character.
bool item_info(char c, bool complex, ItemInfo& info) noexcept {
  if (complex) {
    switch (c) {
      case 'f': info = {'z', 2 * sizeof(float), alignof(float), 8, "'complex float'"}; return true;
      case 'd':
        info = {'z', 2 * sizeof(double), alignof(double), 16, "'complex double'"};
        return true;
      case 'g':
        info = {'z', 2 * sizeof(long double), alignof(long double), 0, "'complex long double'"};
        return true;
      default: return false;
    }
  }
  switch (c) {
    case 'b': info = item<signed char>('s', 1, "'signed char'"); return true;
    case 'B': info = item<unsigned char>('u', 1, "'unsigned char'"); return true;
    case '?': info = item<bool>('u', 1, "'bool'"); return true;
    case 'c': info = item<char>('c', 1, "'char'"); return true;
    case 'h': info = item<short>('s', 2, "'short'"); return true;
    case 'H': info = item<unsigned short>('u', 2, "'unsigned short'"); return true;
    case 'i': info = item<int>('s', 4, "'int'"); return true;
    case 'I': info = item<unsigned int>('u', 4, "'unsigned int'"); return true;
    case 'l': info = item<long>('s', 4, "'long'"); return true;
    case 'L': info = item<unsigned long>('u', 4, "'unsigned long'"); return true;
    case 'q': info = item<long long>('s', 8, "'long long'"); return true;
    case 'Q': info = item<unsigned long long>('u', 8, "'unsigned long long'"); return true;
    case 'f': info = item<float>('f', 4, "'float'"); return true;
    case 'd': info = item<double>('f', 8, "'double'"); return true;
    case 'g': info = item<long double>('f', 0, "'long double'"); return true;
    case 's':
    case 'p': info = item<char>('s', 1, "a string"); return true;
    case 'O': info = item<void*>('o', 8, "Python object"); return true;
    default: return false;
  }
}

constexpr std::size_t kCountLimit = std::size_t(1) << 48;
// Sub-structures nested deeper are refused, so that parsing never exhausts the stack.
constexpr int kMaxDepth = 64;

// Reads a decimal number at p (saturating far above any meaningful count).
std::size_t read_number(const char*& p) noexcept {
  std::size_t n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + static_cast<std::size_t>(*p - '0');
    if (n > kCountLimit) n = kCountLimit;
    ++p;
  }
  return n;
}

int format_error(const char* message) noexcept {
  PyErr_SetString(PyExc_ValueError, message);
  return -1;
}

int character_error(char c) noexcept {
  PyErr_Format(PyExc_ValueError, "Does not understand character buffer dtype format string ('%c')",
               static_cast<int>(static_cast<unsigned char>(c)));
  return -1;
}

// Reads a format string against the one item that an element type expects. Items are gathered
// into a pending run (the same character, "Z" prefix and mode) and checked when the next item,
// pad, sub-structure or array shape begins, when a sub-structure closes, or at the end.
class FormatChecker {
 public:
  explicit FormatChecker(ElementType e) noexcept : expected_(element_info(e)) {}

  int check(const char* format) noexcept {
    const char* p = format;
    if (parse(p, 0) < 0) return -1;
    if (flush() < 0) return -1;
    if (elements_ == 0) return mismatch(true, "end");
    return 0;
  }

 private:
  // Parses up to the end of the string (depth 0) or past the "}" that closes a sub-structure.
  int parse(const char*& p, int depth) noexcept {
    std::size_t count = 1;
    for (;;) {
      const char c = *p;
      switch (c) {
        case '\0':
          if (depth > 0) return format_error("Unexpected end of format string, expected '}'");
          return 0;
        case ' ':
        case '\r':
        case '\n': ++p; break;
        case '@':
        case '^':
        case '=': mode_ = c; ++p; break;
        case '<': mode_ = '='; ++p; break;
        case '>':
        case '!': return format_error("Big-endian buffer not supported on little-endian compiler");
        case 'x':
          if (flush() < 0) return -1;
          advance(count);
          count = 1;
          ++p;
          break;
        case ':': {
          const char* end = std::strchr(p + 1, ':');
          if (end == nullptr) return format_error("Unexpected end of format string, expected ':'");
          p = end + 1;
          break;
        }
        case 'T':
          if (p[1] != '{') return format_error("Buffer acquisition: Expected '{' after 'T'");
          if (flush() < 0) return -1;
          if (depth + 1 > kMaxDepth) {
            return format_error("Buffer format string nests sub-structures too deeply");
          }
          p += 2;
          if (parse_struct(p, depth, count) < 0) return -1;
          count = 1;
          break;
        case '}':
          if (depth == 0) return character_error(c);
          if (flush() < 0) return -1;
          ++p;
          return 0;
        case '(':
          if (count != 1) return format_error("Cannot handle repeated arrays in format string");
          if (flush() < 0) return -1;
          ++p;
          if (parse_shape(p) < 0) return -1;
          break;
        case 'Z':
          if (p[1] != 'f' && p[1] != 'd' && p[1] != 'g') {
            PyErr_Format(PyExc_ValueError, "Unexpected format string character: '%c'", 'Z');
            return -1;
          }
          if (add_item(p[1], true, count) < 0) return -1;
          count = 1;
          p += 2;
          break;
        default:
          if (c >= '0' && c <= '9') {
            count = read_number(p);
            break;
          }
          if (add_item(c, false, count) < 0) return -1;
          count = 1;
          ++p;
      }
    }
  }

  // The content of a sub-structure, `repeat` times. A pass that checked an element makes every
  // later pass fail at its first element, and a pass without one only advances the offset, so
  // at most two passes are read.
  int parse_struct(const char*& p, int depth, std::size_t repeat) noexcept {
    const char* start = p;
    if (repeat == 0) {
      // Content repeated no times holds no element; it must still be well formed.
      const std::size_t offset = offset_;
      const bool skipping = std::exchange(skipping_, true);
      const int status = parse(p, depth + 1);
      skipping_ = skipping;
      offset_ = offset;
      return status;
    }
    const std::size_t offset_before = offset_, elements_before = elements_;
    if (parse(p, depth + 1) < 0) return -1;
    if (repeat == 1) return 0;
    if (elements_ != elements_before) {
      const char* again = start;
      return parse(again, depth + 1);
    }
    const std::size_t delta = offset_ - offset_before;
    advance(delta > 0 ? (repeat - 1) * delta : 0);
    return 0;
  }

  // An array shape "(n,m,...)"; the element types have no dimensions, so only "()" passes.
  int parse_shape(const char*& p) noexcept {
    int dims = 0;
    for (;;) {
      while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
      if (*p == ')') break;
      if (*p == '\0') return format_error("Unexpected end of format string, expected ')'");
      if (!(*p >= '0' && *p <= '9')) return character_error(*p);
      read_number(p);
      ++dims;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == ')') break;
      if (*p == '\0') return format_error("Unexpected end of format string, expected ')'");
      PyErr_Format(PyExc_ValueError, "Expected a comma in format string, got '%c'",
                   static_cast<int>(static_cast<unsigned char>(*p)));
      return -1;
    }
    ++p;
    if (dims != 0) {
      PyErr_Format(PyExc_ValueError, "Expected %d dimension(s), got %d", 0, dims);
      return -1;
    }
    return 0;
  }

  int add_item(char c, bool complex, std::size_t count) noexcept {
    ItemInfo info;
    if (!item_info(c, complex, info)) return character_error(c);
    if (pending_char_ != 0) {
      if (pending_char_ == c && pending_complex_ == complex && pending_mode_ == mode_) {
        pending_count_ += count;
        if (pending_count_ > kCountLimit) pending_count_ = kCountLimit;
        return 0;
      }
      if (flush() < 0) return -1;
    }
    pending_char_ = c;
    pending_complex_ = complex;
    pending_mode_ = mode_;
    pending_count_ = count;
    return 0;
  }

  // Checks the pending run element by element: the first element of the string must have the
  // expected kind and size and lie at offset 0; any further element fails. A run of count 0 is
  // checked as its first element would be, then fails for its count.
  int flush() noexcept {
    if (pending_char_ == 0) return 0;
    if (skipping_) {
      pending_char_ = 0;
      pending_count_ = 0;
      return 0;
    }
    ItemInfo info;
    item_info(pending_char_, pending_complex_, info);
    const char mode = pending_mode_;
    std::size_t count = pending_count_;
    pending_char_ = 0;
    pending_count_ = 0;
    const bool native = mode == '@' || mode == '^';
    const std::size_t size = native ? info.native_size : info.standard_size;
    const std::size_t checked = count == 0 ? 1 : count;
    for (std::size_t k = 0; k < checked; ++k) {
      if (mode == '@' && info.native_align > 1 && offset_ % info.native_align != 0) {
        advance(info.native_align - offset_ % info.native_align);
      }
      if (elements_ > 0) return mismatch(false, info.description);
      if (size == 0 || info.kind != expected_.kind || size != expected_.size) {
        return mismatch(true, info.description);
      }
      if (offset_ != 0) {
        PyErr_Format(PyExc_ValueError,
                     "Buffer dtype mismatch; next field is at offset %zd but %zd expected",
                     static_cast<Py_ssize_t>(offset_), static_cast<Py_ssize_t>(0));
        return -1;
      }
      if (count == 0) return mismatch(false, info.description);
      ++elements_;
      advance(size);
    }
    return 0;
  }

  void advance(std::size_t n) noexcept {
    offset_ = (n > kCountLimit || offset_ + n > kCountLimit) ? kCountLimit : offset_ + n;
  }

  // "Buffer dtype mismatch, expected %s%s%s but got %s": the element type's name when the first
  // item was expected, "end" when nothing more was.
  int mismatch(bool first, const char* got) noexcept {
    if (first) {
      PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "'",
                   expected_.name, "'", got);
    } else {
      PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected %s%s%s but got %s", "",
                   "end", "", got);
    }
    return -1;
  }

  const ElementInfo expected_;
  char mode_ = '@';
  std::size_t offset_ = 0;    // bytes before the next item
  std::size_t elements_ = 0;  // elements checked so far
  char pending_char_ = 0;     // 0: no pending run
  bool pending_complex_ = false;
  char pending_mode_ = '@';
  std::size_t pending_count_ = 0;
  bool skipping_ = false;  // inside a sub-structure repeated zero times
};

// Items of the one dimension: shape[0], or len / itemsize for an exporter that gives no shape
// (which is how the interpreter's memoryview reads such a buffer). itemsize must be checked.
Py_ssize_t extent(const Py_buffer& buffer) noexcept {
  return buffer.shape != nullptr ? buffer.shape[0] : buffer.len / buffer.itemsize;
}

}  // namespace

int check_buffer_format(const char* format, ElementType e) noexcept {
  return FormatChecker(e).check(format);
}

int validate_array_view(const Py_buffer& buffer, ElementType e) noexcept {
  const ElementInfo info = element_info(e);
  if (buffer.ndim != 1) {
    PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                 1, buffer.ndim);
    return -1;
  }
  if (check_buffer_format(buffer.format != nullptr ? buffer.format : "B", e) < 0) return -1;
  if (static_cast<std::size_t>(buffer.itemsize) != info.size) {
    PyErr_Format(PyExc_ValueError,
                 "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                 static_cast<std::size_t>(buffer.itemsize), buffer.itemsize > 1 ? "s" : "",
                 info.name, info.size, "s");
    return -1;
  }
  // The elements read are shape[0], or len / itemsize without a shape: an exporter whose
  // length is negative, whose shape and length disagree, or that gives no memory for its
  // length is refused.
  if (buffer.len < 0) return format_error("Buffer has a negative length.");
  if (buffer.shape != nullptr &&
      (buffer.shape[0] < 0 || buffer.len % buffer.itemsize != 0 ||
       buffer.shape[0] != buffer.len / buffer.itemsize)) {
    return format_error("Buffer length does not match its shape.");
  }
  if (buffer.buf == nullptr && buffer.len > 0) {
    return format_error("Buffer has a length but no memory.");
  }
  if (buffer.len > 0) {
    const Py_ssize_t n = extent(buffer);
    if (n > 1 && buffer.strides != nullptr && buffer.strides[0] != buffer.itemsize) {
      return format_error("Buffer and memoryview are not contiguous in the same dimension.");
    }
    if (n > 1 && buffer.strides == nullptr && buffer.suboffsets != nullptr) {
      return format_error("Buffer exposes suboffsets but no strides");
    }
    if (buffer.suboffsets != nullptr && buffer.suboffsets[0] >= 0) {
      PyErr_Format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.",
                   0);
      return -1;
    }
  }
  return 0;
}

int acquire_array_view(PyObject* o, ElementType e, ArrayView& view) noexcept {
  assert(!view.held_ && !view.valid_);
  if (o == Py_None) {
    view.valid_ = true;
    return 0;
  }
  if (PyObject_GetBuffer(o, &view.buffer_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) <
      0) {
    return -1;
  }
  view.held_ = true;
  if (validate_array_view(view.buffer_, e) < 0) {
    view.release();
    return -1;
  }
  view.data_ = static_cast<const char*>(view.buffer_.buf);
  view.length_ = extent(view.buffer_);
  view.valid_ = true;
  return 0;
}

void ArrayView::release() noexcept {
  if (held_) {
    held_ = false;
    // The buffer still describes the elements that were checked; its shape and strides may lead
    // into buffer_ itself.
    assert(!valid_ || buffer_.shape == nullptr || buffer_.shape[0] == length_);
    assert(!valid_ || buffer_.strides == nullptr || length_ < 2 ||
           buffer_.strides[0] == buffer_.itemsize);
    // An exporter's release hook may run Python code: it must not see, or replace, the error
    // with which the call is leaving.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyBuffer_Release(&buffer_);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }
  data_ = nullptr;
  length_ = 0;
}

}  // namespace tavik::binding
