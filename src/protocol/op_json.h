// The JSON form of operations, of lists of operations and of operation
// rejections.
//
// An operation is an object tagged on "op", written first, then its kind's
// keys in declared order; conflict_of, an unlink's base and restored_from are
// left out when none, and also when empty. A rejection is
// {"reject":"<kind>","object":"<id>"} and is only ever written.
//
// json_len(op) is the exact length of the written text, counted by the same
// code that writes it; the store keeps it for every commit and the changes
// feed's page budget rests on it. A list's length is ops_json_len().
//
// Reading: each operation is taken in whole, its tag read where it stands
// (anywhere in the object, first in the array form) and only as a string;
// then its fields are read from the captured value, so every record inside an
// operation goes through the parsed-value entries (a Content tag may be an
// index there; a long array is "invalid length"). Tag faults therefore come
// before field faults. In the array form the kind's one optional key is last
// and may be left off. Inside a list read from text, a field fault stands at
// the operation (path "ops[2]" in a commit body), after its value.
//
// One operation is captured at a time and turned into an Op before the next
// is read, so a body's parsed form never outlives its operation. An
// operation on text in object form with its tag first is read straight from
// the text instead, with the same result; it falls back to the capture for
// anything else, and for every refusal.
#ifndef TOLVO_PROTOCOL_OP_JSON_H_
#define TOLVO_PROTOCOL_OP_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_reader.h"
#include "protocol/json_record.h"
#include "protocol/json_writer.h"
#include "protocol/record.h"
#include "protocol/record_json.h"

namespace tolvo::protocol {

void write_json(JsonAppender& w, const Op& op);
void write_json(JsonCounter& w, const Op& op);
void write_json(JsonAppender& w, const OpReject& reject);

// The bytes write_json appends for op. Never fails.
uint64_t json_len(const Op& op);

// "[", the operations separated by ",", "]"; "[]" for none.
std::string ops_to_json(const std::vector<Op>& ops);
// The length of ops_to_json(ops): 2, plus each json_len, plus the commas.
uint64_t ops_json_len(const std::vector<Op>& ops);

// One operation: from text at the reader's position (an element of a
// list), or from a parsed value.
JsonResult<Op> op_from_json(JsonIn in);
// The same, always capturing the operation whole before reading its fields.
// op_from_json() reads most operations on text straight from it and gives
// exactly this function's results; this one stays to be compared with it.
JsonResult<Op> op_from_json_whole(JsonIn in);

// A whole text holding one array of operations, whitespace around it; the
// first faulty operation refuses the whole list.
JsonResult<std::vector<Op>> ops_from_json(std::string_view text);

}  // namespace tolvo::protocol

#endif  // TOLVO_PROTOCOL_OP_JSON_H_
