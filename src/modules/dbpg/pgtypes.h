#pragma once

#include <libpq-fe.h>

// Type oids of the built-in PostgreSQL types the module converts; they are
// fixed by the server's catalog and not exported by libpq.
namespace tesk::dbpg::pgtype {

constexpr Oid Unknown = 0; // the server infers the type from the statement
constexpr Oid Bool = 16;
constexpr Oid Bytea = 17;
constexpr Oid Int8 = 20;
constexpr Oid Int2 = 21;
constexpr Oid Int4 = 23;
constexpr Oid Json = 114;
constexpr Oid TextArray = 1009;
constexpr Oid Int8Array = 1016;
constexpr Oid Float4 = 700;
constexpr Oid Float8 = 701;
constexpr Oid Timestamp = 1114;
constexpr Oid TimestampTz = 1184;
constexpr Oid Numeric = 1700;
constexpr Oid Jsonb = 3802;

} // namespace tesk::dbpg::pgtype
