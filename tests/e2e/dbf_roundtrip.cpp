// Drives the table engine for python_dbf_roundtrip.sh:
//   dbf_roundtrip write DIR        writes table OURS with known values
//   dbf_roundtrip read DIR NAME    prints every record, one line each
//   dbf_roundtrip pack DIR NAME    packs the table
#include <cstdio>
#include <string>

#include "platform/table.h"

namespace {

// Only trailing blanks go, since they are the field's padding; leading blanks belong to the value
// and stay. A text of nothing but blanks becomes empty.
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// "recno|*|field|field..." with numbers at their field's decimals.
void print_records(zep::Table& t) {
  for (t.go_top(); !t.eof(); t.skip()) {
    std::string line = std::to_string(t.recno()) + "|" + (t.deleted() ? "*" : " ");
    for (const zep::Field& f : t.schema()) {
      const zep::Value v = t.get(f.name);
      char number[64];
      switch (v.type) {
        case zep::Type::numeric:
          // The field's own decimals set the precision, so 12.5 in an N 8,2 field prints as 12.50
          // and compares as plain text. The size argument keeps the output within the buffer.
          std::snprintf(number, sizeof number, "%.*f", f.decimals, v.number);
          line += std::string("|") + number;
          break;
        case zep::Type::logical: line += v.logical ? "|T" : "|F"; break;
        // Dates and character fields are printed as text, so a blank date leaves nothing between
        // its bars.
        default: line += "|" + rtrim(v.text);
      }
    }
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The exit status is 2 for bad arguments, 3 when no table is open after use(), 1 after a
  // reported failure and 0 otherwise.
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  try {
    if (mode == "write") {
      // The records give four values for five fields, which leaves NOTES blank. The second one is
      // marked deleted and has a negative amount and a blank date, and 99999.99 fills all 8
      // characters of AMOUNT.
      zep::create_table(argv[2], "OURS",
                        {{"NAME", 'C', 10, 0},
                         {"AMOUNT", 'N', 8, 2},
                         {"FLAG", 'L', 1, 0},
                         {"BORN", 'D', 8, 0},
                         {"NOTES", 'M', 10, 0}},
                        {{{zep::Value::character("Smith"), zep::Value::numeric(12.5),
                           zep::Value::boolean(true), zep::Value::date("19601007")}},
                         {{zep::Value::character("Jones"), zep::Value::numeric(-0.25),
                           zep::Value::boolean(false), zep::Value::date("        ")},
                          true},
                         {{zep::Value::character("Brown"), zep::Value::numeric(99999.99),
                           zep::Value::boolean(false), zep::Value::date("20240229")}}});
      return 0;
    }
    // The other modes need a table name as well; write is handled above because it always uses
    // OURS.
    if (argc < 4) return 2;
    zep::Variables vars;
    zep::Table t(vars, argv[2]);
    t.use(argv[3]);
    if (!t.is_open()) return 3;
    if (mode == "read") print_records(t);
    else if (mode == "pack") t.pack();
    else return 2;
    // Closing inside the try block means a failure raised by it is also reported and gives status
    // 1.
    t.close();
  } catch (const zep::Failure& f) {
    std::fprintf(stderr, "%s\n", f.report().c_str());
    return 1;
  }
  return 0;
}
