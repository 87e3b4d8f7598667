#pragma once
// RapidJSON as this library uses it: in a namespace of its own, so that its
// templates, built here with vector scanning, never meet another build of the
// same templates elsewhere in the program. Include this, never rapidjson/ itself.

#define RAPIDJSON_NAMESPACE ostrel_rapidjson
#define RAPIDJSON_NAMESPACE_BEGIN namespace ostrel_rapidjson {
#define RAPIDJSON_NAMESPACE_END }

// The string and white-space scans read whole aligned 16-byte blocks, past
// the end of the text within the same block: every text parsed here lies in
// a buffer with that much room after it (TTextBuffer::kReadPadding), so the
// sanitizers see no read outside it. SSE2 is part of every x86-64
// processor, so it needs no run-time check.
#if defined(__SSE2__)
#define RAPIDJSON_SSE2
#endif

#include <rapidjson/encodings.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
