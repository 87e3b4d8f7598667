#pragma once
// The request methods the web layer tells apart.

#include <cstdint>
#include <string_view>

namespace ostrel::web {

enum class TMethodType : std::uint8_t { Any, Get, Put, Post, Head, Delete, Patch };

// Case-sensitive, as servers pass the method: "get" is not GET.
TMethodType MethodTypeOf(std::string_view method) noexcept;

} // namespace ostrel::web
