#pragma once
// Reading typed records from JSON text, and writing compact JSON text.
//
// nlohmann's DOM folds repeated keys and forgets where a value stood, but a
// record that names a key twice must be refused and every refusal must say
// where it was noticed. So text is parsed once, through nlohmann's SAX
// interface, into a flat document of our own that keeps every member and the
// line and column of every value; records are then read from that document.
//
// A record type opts in with a function found by argument-dependent lookup:
//
//     void json_fields(support::json::Fields& f, StartedSession& s) {
//         f.name("StartedSession");
//         f.required("id", s.id);
//         f.required("startedAt", s.started_at, "started_at");
//     }
//
// Writing: build records as nlohmann::ordered_json, whose objects keep the
// order in which the fields were added (command results, event payloads,
// stored files); build request bodies as nlohmann::json, whose objects list
// their keys in ascending order. Write a field that is none with or_null so
// that it appears as null instead of being left out. Both go out through
// to_compact.
//
// The pieces: support/json_document.hpp (parsing), support/json_record.hpp
// (records and values read from a document), support/json_write.hpp (text).
#include "support/json_document.hpp"
#include "support/json_error.hpp"
#include "support/json_record.hpp"
#include "support/json_write.hpp"
