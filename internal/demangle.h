// SPDX-License-Identifier: Apache-2.0
// Names as a person writes them, from the names the compiler gives types and
// functions, without allocating: the loop's dump runs on a daemon that may be
// short of memory, and the standard demangler allocates its result.
//
// The common shapes are understood: plain, nested and anonymous-namespace
// names, local classes, templates over types and integers, the std::
// abbreviations, back-references, pointers, references and const, and
// function parameter lists. Anything else (operators, lambdas, template
// parameters, function types) is not: the caller then shows the name as the
// compiler wrote it. The anonymous namespace reads "{anonymous}" and a list
// has no blank after its commas, so a name never holds a blank unless a
// built-in type does ("unsigned int").
#ifndef TARVEX_INTERNAL_DEMANGLE_H
#define TARVEX_INTERNAL_DEMANGLE_H

#include <cstddef>
#include <typeinfo>

namespace tarvex::internal {

// Writes the readable form of `mangled` into `out` (NUL-terminated, at most
// `size` bytes with the NUL) and returns its length, or 0 when the name is
// not one of the shapes understood or does not fit. A type's name comes
// without the "_Z" that a function's symbol starts with: `is_symbol` says
// which of the two `mangled` is.
size_t demangle(const char* mangled, bool is_symbol, char* out, size_t size);

// The readable name of a class from its type_info, else the name as the
// compiler wrote it (cut to fit). Returns the length written.
size_t class_name(const std::type_info& type, char* out, size_t size);

// The symbol of the function at `fn` as the dynamic linker knows it, made
// readable: only an exported symbol that starts exactly at `fn` names it.
// Otherwise "?" and, where the address lies in a loaded object,
// " object=<file name>+0x<offset>" for a symbolizer. Returns the length.
size_t function_name(const void* fn, char* out, size_t size);

}  // namespace tarvex::internal

#endif  // TARVEX_INTERNAL_DEMANGLE_H
