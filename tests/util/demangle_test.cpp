// SPDX-License-Identifier: Apache-2.0
// The allocation-free demangler against the names the compiler really makes
// (typeid of types declared here) and a table of symbols, each checked
// against the standard demangler's reading with its blanks after commas
// dropped and "(anonymous namespace)" written "{anonymous}".
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "internal/demangle.h"

namespace outer::inner {
struct Plain {};
template <typename A, int N>
struct Box {};
}  // namespace outer::inner

namespace {
struct Hidden {};

std::string mine(const char* mangled, bool is_symbol) {
  char out[512];
  size_t n = tarvex::internal::demangle(mangled, is_symbol, out, sizeof out);
  return n == 0 ? std::string() : std::string(out, n);
}

std::string standard(const char* mangled) {
  int status = 0;
  char* s = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (s == nullptr) return "<not demangled>";
  std::string r;
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p == ' ' && p > s && (p[-1] == ',' || p[1] == '>')) continue;
    r += *p;
  }
  std::free(s);
  for (size_t at; (at = r.find("(anonymous namespace)")) != std::string::npos;) {
    r.replace(at, 21, "{anonymous}");
  }
  return r;
}

TEST(DemangleTest, TypeNamesTheCompilerMakes) {
  struct Local {};
  const std::map<std::string, const std::type_info*> cases = {
      {"outer::inner::Plain", &typeid(outer::inner::Plain)},
      {"outer::inner::Box<outer::inner::Plain,-3>",
       &typeid(outer::inner::Box<outer::inner::Plain, -3>)},
      {"{anonymous}::Hidden", &typeid(Hidden)},
  };
  for (const auto& [expected, type] : cases) {
    EXPECT_EQ(mine(type->name(), false), expected) << type->name();
  }
  // The standard library's own names, inline namespace and all (libstdc++
  // has none for vector, libc++ its __1).
  const char* vector = typeid(std::vector<int>).name();
  EXPECT_EQ(mine(vector, false), standard(vector));
  EXPECT_NE(mine(vector, false).find("vector<int,std::"), std::string::npos) << vector;
  // A class local to a function: the function, then the class.
  std::string local = mine(typeid(Local).name(), false);
  EXPECT_EQ(local, standard(typeid(Local).name()));
  EXPECT_NE(local.find("TestBody()::Local"), std::string::npos) << typeid(Local).name();
}

TEST(DemangleTest, Symbols_AsTheStandardDemanglerReadsThem) {
  const char* const symbols[] = {
      "_ZN17DeviceFileHandler17reopen_timer_funcEPv",
      "_ZN9FdHandler17rate_stat_timeoutEPv",
      "_ZNK14LineConnection14reading_pausedEv",
      "_ZN11OutputQueueC1EP9FdHandlerPNS_8ListenerEmm",
      "_Z10write_filePKcPKvm",
      ("_ZN12_GLOBAL__N_18RecorderC2ENSt7__cxx1112basic_stringIcSt11char_"
       "traitsIcESaIcEEEiP11MultiplexerPSt6vectorIS6_SaIS6_EE"),
      "_ZNK6tarvex4test7TempDir4fileERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE",
      "_ZN3FooD1Ev",
      "_Z1fRKSsOi",
      "_Z1fIiEvT_",                                            // a template function: not read
      "_ZNVSt9__atomic011atomic_flag5clearESt12memory_order",  // volatile member: not read
      "_ZN3FoocvbEv",                                          // an operator: not read
  };
  for (const char* s : symbols) {
    std::string got = mine(s, true);
    if (got.empty()) continue;  // not one of the shapes read: the caller shows it raw
    EXPECT_EQ(got, standard(s)) << s;
  }
  EXPECT_EQ(mine("_ZN17DeviceFileHandler17reopen_timer_funcEPv", true),
            "DeviceFileHandler::reopen_timer_func(void*)");
  EXPECT_EQ(mine("_Z1fIiEvT_", true), "");
  EXPECT_EQ(mine("_ZNVSt9__atomic011atomic_flag5clearESt12memory_order", true), "");
}

TEST(DemangleTest, BadOrTooLong_NothingWrittenPastTheBuffer) {
  const char* const bad[] = {"",    "N",       "N3FooE", "3Fo",      "99999999999Foo", "NS_3FooE",
                             "S5_", "N3FooIE", "_Z",     "_ZN3FooE", "Z3foovE"};
  for (const char* b : bad) {
    char out[64];
    size_t n = tarvex::internal::demangle(b, b[0] == '_', out, sizeof out);
    EXPECT_TRUE(n == 0 || n < sizeof out) << b;
  }
  EXPECT_EQ(mine("N3FooE", false), "Foo");
  EXPECT_EQ(mine("NS_3FooE", false), "");
  char small[8] = {};
  EXPECT_EQ(tarvex::internal::demangle("N5outer5innerE", false, small, sizeof small), 0u);
  EXPECT_EQ(tarvex::internal::demangle("5outer", false, small, sizeof small), 5u);
  EXPECT_STREQ(small, "outer");
  // Deep nesting is refused, not followed to the end of the stack.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "PN1AIP";
  EXPECT_EQ(mine(deep.c_str(), false), "");
}

}  // namespace
