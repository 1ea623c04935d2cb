// SPDX-License-Identifier: Apache-2.0
#include "internal/demangle.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tarvex::internal {
namespace {

// A recursive-descent reader of the Itanium C++ name mangling, for the subset
// the header names. The result is printed straight into the caller's buffer;
// a back-reference (S_, S0_, ...) names a span printed earlier, which is
// copied.
class Reader {
 public:
  // size has to be non-zero, which demangle() checks first: put() relies on pos_ staying below
  // size_ so that its subtraction cannot wrap.
  Reader(const char* in, char* out, size_t size)
      : p_(in), end_(in + strlen(in)), out_(out), size_(size) {}

  // Reads through name(), not type(), so a lone built-in such as "i" or a pointer is refused, and
  // class_name() shows it as it stands. Text left over after the name is a failure too.
  bool type_name() { return name() && at_end(); }

  bool symbol() {
    if (!eat('_') || !eat('Z')) return false;
    return encoding() && at_end();
  }

  size_t finish() {
    if (failed_ || pos_ >= size_) return 0;
    out_[pos_] = '\0';
    return pos_;
  }

 private:
  struct Span {
    size_t begin;
    size_t end;
  };
  static constexpr size_t kMaxSpans = 64;
  // The depth bounds the recursion through name(), type() and encoding(). components_ is not reset
  // between nested names, so 256 is the limit for a whole input.
  static constexpr int kMaxDepth = 32;
  static constexpr int kMaxComponents = 256;

  bool at_end() const { return p_ == end_; }
  char peek(size_t ahead = 0) const {
    return static_cast<size_t>(end_ - p_) > ahead ? p_[ahead] : '\0';
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  // Failure is for good: put() refuses from here on, and false travels up through the callers.
  // That is why the early returns need not restore depth_.
  bool fail() {
    failed_ = true;
    return false;
  }

  bool put(const char* s, size_t n) {
    // Using >= rather than > keeps a byte for the terminator: with size 4, "Foo" fits and "Fooo"
    // fails.
    if (failed_ || n >= size_ - pos_) return fail();
    memcpy(out_ + pos_, s, n);
    pos_ += n;
    return true;
  }
  bool put(const char* s) { return put(s, strlen(s)); }

  void remember(size_t begin) {
    // A full table drops the span without failing; the reading fails later, if a back-reference
    // names one that was dropped.
    if (spans_ < kMaxSpans) span_[spans_++] = Span{begin, pos_};
  }
  // S_ is the first span remembered, S0_ the second, S1_ the third...
  bool back_reference() {
    size_t index = 0;
    if (!eat('_')) {
      // Base 36 with digits before capitals, one less than the index: S1_ gives seq 1 and index 2,
      // SA_ gives 10 and 11. Stopping once seq passes 64 also keeps a long run of digits from
      // overflowing it.
      size_t seq = 0;
      for (;;) {
        char c = peek();
        if (c >= '0' && c <= '9') {
          seq = seq * 36 + static_cast<size_t>(c - '0');
        } else if (c >= 'A' && c <= 'Z') {
          seq = seq * 36 + static_cast<size_t>(c - 'A' + 10);
        } else {
          break;
        }
        if (seq > kMaxSpans) return fail();
        ++p_;
      }
      if (!eat('_')) return fail();
      index = seq + 1;
    }
    if (index >= spans_) return fail();
    Span s = span_[index];
    if (failed_ || s.end - s.begin >= size_ - pos_) return fail();
    memmove(out_ + pos_, out_ + s.begin, s.end - s.begin);
    pos_ += s.end - s.begin;
    return true;
  }

  // The abbreviations that stand for std:: names, and the back-references.
  // `std_prefix` is set for St, which is followed by a name of its own.
  bool substitution(bool* std_prefix) {
    *std_prefix = false;
    if (!eat('S')) return fail();
    switch (peek()) {
      case 't':
        ++p_;
        *std_prefix = true;
        return put("std");
      case 'a':
        ++p_;
        return put("std::allocator");
      case 'b':
        ++p_;
        return put("std::basic_string");
      case 's':
        ++p_;
        return put("std::string");
      case 'i':
        ++p_;
        return put("std::istream");
      case 'o':
        ++p_;
        return put("std::ostream");
      case 'd':
        ++p_;
        return put("std::iostream");
      default:
        return back_reference();
    }
  }

  bool source_name(Span* printed) {
    // The length comes first in decimal, then that many bytes: "3Foo" prints Foo. The cap at 4096
    // keeps len from overflowing, and the check against end_ keeps the copy inside the input.
    size_t len = 0;
    if (peek() < '0' || peek() > '9') return fail();
    while (peek() >= '0' && peek() <= '9') {
      len = len * 10 + static_cast<size_t>(*p_++ - '0');
      if (len > 4096) return fail();
    }
    if (len == 0 || len > static_cast<size_t>(end_ - p_)) return fail();
    size_t begin = pos_;
    static constexpr char kAnonymous[] = "_GLOBAL__N";
    // An unnamed namespace is spelled with this prefix, as in "12_GLOBAL__N_1"; the whole
    // component is replaced, whatever follows the prefix.
    if (len >= sizeof kAnonymous - 1 && memcmp(p_, kAnonymous, sizeof kAnonymous - 1) == 0) {
      if (!put("{anonymous}")) return false;
    } else if (!put(p_, len)) {
      return false;
    }
    p_ += len;
    if (printed != nullptr) *printed = Span{begin, pos_};
    return true;
  }

  // "<a,b>": types and integer or boolean constants.
  bool template_args() {
    // "IiLb1EE" gives "<int,true>": i is read by type(), Lb1E by literal(), and the last E closes
    // the list. "IE" gives "<>".
    if (!eat('I') || !put("<")) return fail();
    bool first = true;
    while (!eat('E')) {
      if (at_end()) return fail();
      if (!first && !put(",")) return false;
      first = false;
      if (peek() == 'L') {
        if (!literal()) return false;
      } else if (!type()) {
        return false;
      }
    }
    return put(">");
  }

  bool literal() {
    ++p_;  // 'L'
    char kind = peek();
    if (kind == '_' || kind == 'Z') return fail();  // an external name
    const char* suffix = nullptr;
    switch (kind) {
      case 'i':
        suffix = "";
        break;
      case 'j':
        suffix = "u";
        break;
      case 'l':
        suffix = "l";
        break;
      case 'm':
        suffix = "ul";
        break;
      case 'b':
        if (peek(1) == '0' || peek(1) == '1') {
          bool value = peek(1) == '1';
          p_ += 2;
          return eat('E') ? put(value ? "true" : "false") : fail();
        }
        return fail();
      default:
        break;
    }
    // An empty suffix and a null one differ: Li5E prints 5 and Lj5E prints 5u, while a type
    // without a suffix of its own gets a cast, so Lc65E prints (char)65. An n stands for the minus
    // sign, so Lin1E prints -1.
    if (suffix != nullptr) {
      ++p_;
    } else {
      if (!put("(") || !type() || !put(")")) return false;
    }
    if (eat('n') && !put("-")) return false;
    if (peek() < '0' || peek() > '9') return fail();
    const char* digits = p_;
    while (peek() >= '0' && peek() <= '9') ++p_;
    if (!put(digits, static_cast<size_t>(p_ - digits))) return false;
    if (suffix != nullptr && !put(suffix)) return false;
    return eat('E') ? true : fail();
  }

  // N [qualifiers] prefix... E. Every prefix is remembered; the whole name
  // is the caller's to remember (only a type's is).
  bool nested_name() {
    if (!eat('N')) return fail();
    bool is_const = false;
    if (eat('K')) is_const = true;
    // volatile, restrict and reference-qualified members are not shown.
    if (peek() == 'V' || peek() == 'r' || peek() == 'R' || peek() == 'O') return fail();
    size_t begin = pos_;
    bool any = false;
    bool unremembered = false;  // the span so far is a prefix not yet remembered
    Span last{0, 0};
    // For N1a1b1cE the spans kept here are "a" and "a::b", each remembered when the next component
    // shows that it was a prefix. The whole, "a::b::c", is left to type(). The order matters,
    // since back-references count spans.
    while (!eat('E')) {
      if (++components_ > kMaxComponents || at_end()) return fail();
      char c = peek();
      if (unremembered) {
        remember(begin);
        unremembered = false;
      }
      // A reference is accepted at the front only. What it prints is in the table or has an
      // abbreviation already, so it is not remembered again; a std:: name spelled out after St is
      // new, and is.
      if (c == 'S' && !any) {
        bool std_prefix;
        if (!substitution(&std_prefix)) return false;
        if (std_prefix) {
          if (!put("::") || !source_name(&last)) return false;
          unremembered = true;
        }
      } else if (c >= '0' && c <= '9') {
        if (any && !put("::")) return false;
        if (!source_name(&last)) return false;
        unremembered = true;
      } else if (c == 'I' && any) {
        if (!template_args()) return false;
        unremembered = true;
      } else if ((c == 'C' || c == 'D') && any && last.end > last.begin) {
        // A constructor or destructor: the class's own name once more.
        char kind = peek(1);
        // last is set by source_name(), so a constructor straight after a back-reference is
        // refused. _ZN3FooC1Ei prints Foo::Foo(int) and _ZN3FooD1Ev prints Foo::~Foo(). After
        // template arguments last is still the bare name, giving Vec<int>::Vec.
        if (c == 'C' && (kind < '1' || kind > '3')) return fail();
        if (c == 'D' && (kind < '0' || kind > '2')) return fail();
        p_ += 2;
        char name[128];
        size_t n = last.end - last.begin;
        if (n >= sizeof name) return fail();
        memcpy(name, out_ + last.begin, n);
        if (!put("::") || (c == 'D' && !put("~")) || !put(name, n)) return false;
      } else {
        return fail();
      }
      any = true;
    }
    // Set at the very end, because nested names inside template arguments pass through here as
    // well and leave their own value.
    const_member_ = is_const;
    return any ? true : fail();
  }

  // Z encoding E entity [discriminator]: "outer(params)::entity".
  bool local_name() {
    // Z3runvE3Job prints run()::Job. String literals (s) and default arguments (d) are refused.
    // The discriminator, _0 or __12_, is read and dropped, so two local classes of one name in a
    // function print alike.
    if (!eat('Z') || !encoding() || !eat('E')) return fail();
    if (peek() == 's' || peek() == 'd') return fail();
    if (!put("::") || !name()) return false;
    if (eat('_')) {
      if (eat('_')) {
        while (peek() >= '0' && peek() <= '9') ++p_;
        if (!eat('_')) return fail();
      } else if (peek() >= '0' && peek() <= '9') {
        ++p_;
      } else {
        return fail();
      }
    }
    return true;
  }

  // A name as it stands for a class or a function: nested, local, or
  // unscoped with its template arguments. Remembers the template's name in
  // front of its arguments; the whole is the caller's to remember.
  bool name() {
    if (++depth_ > kMaxDepth) return fail();
    bool ok;
    char c = peek();
    if (c == 'N') {
      ok = nested_name();
    } else if (c == 'Z') {
      ok = local_name();
    } else {
      size_t begin = pos_;
      bool by_reference = false;
      if (c == 'S') {
        bool std_prefix;
        ok = substitution(&std_prefix);
        if (ok && std_prefix) ok = put("::") && source_name(nullptr);
        by_reference = !std_prefix;
      } else {
        ok = source_name(nullptr);
      }
      if (ok && peek() == 'I') {
        // The bare template name takes its place in the table before its arguments add theirs: for
        // St6vectorIiSaIiEE, std::vector comes ahead of std::allocator<int>.
        if (!by_reference) remember(begin);
        ok = template_args();
      }
    }
    --depth_;
    return ok;
  }

  bool builtin(char c) {
    static constexpr struct {
      char code;
      const char* name;
    } kBuiltins[] = {
        {'v', "void"},        {'w', "wchar_t"},
        {'b', "bool"},        {'c', "char"},
        {'a', "signed char"}, {'h', "unsigned char"},
        {'s', "short"},       {'t', "unsigned short"},
        {'i', "int"},         {'j', "unsigned int"},
        {'l', "long"},        {'m', "unsigned long"},
        {'x', "long long"},   {'y', "unsigned long long"},
        {'n', "__int128"},    {'o', "unsigned __int128"},
        {'f', "float"},       {'d', "double"},
        {'e', "long double"}, {'z', "..."},
    };
    for (const auto& b : kBuiltins) {
      if (b.code == c) {
        ++p_;
        return put(b.name);
      }
    }
    return fail();
  }

  bool type() {
    if (++depth_ > kMaxDepth) return fail();
    size_t begin = pos_;
    bool ok = false;
    bool keep = true;  // remembered as a candidate for back-references
    char c = peek();
    switch (c) {
      case 'P':
      case 'R':
      case 'O':
      case 'K':
      case 'V':
        ++p_;
        // Printed after the type they modify, so PKc prints char const*. Each level shares the
        // same start, and the inner ones are remembered first: "char const", then "char const*".
        ok = type() && put(c == 'P'   ? "*"
                           : c == 'R' ? "&"
                           : c == 'O' ? "&&"
                           : c == 'K' ? " const"
                                      : " volatile");
        break;
      case 'N':
      case 'Z':
        ok = name();
        break;
      case 'S':
        if (peek(1) == 't') {
          ok = name();
        } else {
          bool std_prefix;
          ok = substitution(&std_prefix);  // already remembered
          keep = false;
          // A back-reference to a template, given its arguments here.
          if (ok && peek() == 'I') {
            ok = template_args();
            keep = true;
          }
        }
        break;
      case 'D':
        if (peek(1) == 'n') {
          p_ += 2;
          ok = put("decltype(nullptr)");
        } else {
          ok = fail();
        }
        break;
      default:
        if (c >= '0' && c <= '9') {
          ok = name();
        } else {
          ok = builtin(c);
          // Built-ins take no place in the table; remembering one would shift the number of later
          // references.
          keep = false;
        }
        break;
    }
    --depth_;
    if (ok && keep) remember(begin);
    return ok;
  }

  // A function's name and parameter list. A template function's list starts
  // with its return type, which is not printed that way here: not read.
  bool encoding() {
    if (++depth_ > kMaxDepth) return fail();
    size_t before = pos_;
    const_member_ = false;
    if (!name()) return false;
    // Taken before the parameters are read, since a nested name among them overwrites
    // const_member_.
    const bool is_const = const_member_;
    // Looks at the last character printed, so Vec<int>::size, a plain member of a class template,
    // still gets through.
    if (pos_ > before && out_[pos_ - 1] == '>') return fail();
    if (at_end() || peek() == 'E') return fail();  // a data object, not a function
    if (!put("(")) return false;
    // A lone v is an empty list: _ZNK3Foo3getEv prints Foo::get() const. The E ends the list when
    // the function encloses a local name.
    if (peek() == 'v' && (peek(1) == '\0' || peek(1) == 'E')) {
      ++p_;
    } else {
      bool first = true;
      while (!at_end() && peek() != 'E') {
        if (!first && !put(",")) return false;
        first = false;
        if (!type()) return false;
      }
    }
    --depth_;
    return put(")") && (!is_const || put(" const"));
  }

  const char* p_;
  const char* end_;
  char* out_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;
  int depth_ = 0;
  int components_ = 0;
  bool const_member_ = false;  // the last nested name read was a const member's
  Span span_[kMaxSpans] = {};
  size_t spans_ = 0;
};

}  // namespace

// Returns the length written, or 0. After a 0, out may hold part of a name without a terminator,
// so both callers below then fill it with copy_cut().
size_t demangle(const char* mangled, bool is_symbol, char* out, size_t size) {
  if (mangled == nullptr || out == nullptr || size == 0) return 0;
  Reader r(mangled, out, size);
  bool ok = is_symbol ? r.symbol() : r.type_name();
  return ok ? r.finish() : 0;
}

namespace {
size_t copy_cut(const char* s, char* out, size_t size) {
  if (size == 0) return 0;
  size_t n = strlen(s);
  if (n >= size) n = size - 1;
  memcpy(out, s, n);
  out[n] = '\0';
  return n;
}
}  // namespace

size_t class_name(const std::type_info& type, char* out, size_t size) {
  const char* mangled = type.name();
  if (*mangled == '*') ++mangled;  // a type local to one object, as some compilers mark it
  size_t n = demangle(mangled, false, out, size);
  return n != 0 ? n : copy_cut(mangled, out, size);
}

size_t function_name(const void* fn, char* out, size_t size) {
  if (size == 0) return 0;
  Dl_info info = {};
  if (fn != nullptr && dladdr(fn, &info) != 0) {
    // dladdr() reports the nearest symbol at or below the address. Without the exact match a
    // function missing from the dynamic table would be shown under its neighbour's name.
    if (info.dli_sname != nullptr && info.dli_saddr == fn) {
      size_t n = 0;
      if (info.dli_sname[0] == '_' && info.dli_sname[1] == 'Z') {
        n = demangle(info.dli_sname, true, out, size);
      }
      return n != 0 ? n : copy_cut(info.dli_sname, out, size);
    }
    if (info.dli_fname != nullptr) {
      const char* base = strrchr(info.dli_fname, '/');
      base = base != nullptr ? base + 1 : info.dli_fname;
      // An offset from the load base stays the same wherever the object is mapped, so it can be
      // looked up in the file. write_dump() splits this text at " object=".
      uintptr_t offset =
          reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(info.dli_fbase);
      int n =
          snprintf(out, size, "? object=%s+0x%llx", base, static_cast<unsigned long long>(offset));
      // snprintf returns the length it wanted, so a cut text is reported as the size - 1
      // characters present.
      if (n >= 0) return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
    }
  }
  return copy_cut("?", out, size);
}

}  // namespace tarvex::internal
