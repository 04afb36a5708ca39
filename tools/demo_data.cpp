// demo_data.cpp: the demo's sample tables, written whole, and their indexes.
#include "tools/demo_data.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/dbf.h"
#include "platform/file.h"
#include "platform/table.h"
#include "reindex/catalogue.h"

namespace zep {
namespace {

// A small fixed generator (splitmix64): the standard distributions differ
// between libraries, and the demo must come out the same everywhere.
class Random {
 public:
  // Folds the stream name into the seed in base 131, with unsigned wrap-around. Each writer names
  // its own stream, so a change in how many numbers one table draws leaves the rows of the others
  // as they were.
  explicit Random(std::string_view stream) : state_(0x5EED2026u) {
    for (char c : stream) state_ = state_ * 131 + static_cast<unsigned char>(c);
  }
  std::uint64_t next() {
    // The state moves on by a fixed odd step and the lines below only mix a copy of it, so the
    // sequence passes through all 2^64 states before it repeats, whatever the seed.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // 0 .. n-1
  long below(long n) { return static_cast<long>(next() % static_cast<std::uint64_t>(n)); }
  // Both ends are included: between(1, 20) is 1 + below(20), so 1 to 20. The range must not be
  // empty, since below() divides by its size.
  long between(long lo, long hi) { return lo + below(hi - lo + 1); }
  // Takes one number from the stream whatever the answer: 0 is never true and 100 always is.
  bool chance(int percent) { return below(100) < percent; }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    // The draw is taken modulo the array's size, so adding a word to a list changes which words
    // come up even where the draws are the same.
    return items[static_cast<std::size_t>(below(N))];
  }

 private:
  std::uint64_t state_;
};

// 0 .. n-1 in an order unlike key order.
std::vector<long> shuffled(long n, Random& random) {
  // n may be 0, which gives an empty list and draws nothing, but must not be negative, as it
  // becomes the vector's size.
  std::vector<long> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  // A Fisher-Yates shuffle from the back: place i swaps with any place from 0 to i, itself
  // included, and is then settled. It stops at 1 because place 0 has nothing left to swap with, so
  // n rows cost n - 1 draws.
  for (long i = n - 1; i > 0; --i)
    std::swap(order[static_cast<std::size_t>(i)],
              order[static_cast<std::size_t>(random.below(i + 1))]);
  return order;
}

// Makes the text exactly width characters long, cutting as well as filling: "Fitzgerald-Hume" at
// width 12 becomes "Fitzgerald-H".
std::string pad(std::string_view text, std::size_t width) {
  std::string s(text.substr(0, width));
  s.resize(width, ' ');
  return s;
}

// The width is a minimum. digits(7, 3) is "007" but digits(1234, 3) is "1234", so callers keep the
// value within the width of its field.
std::string digits(long value, int width) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*ld", width, value);
  return buffer;
}

// Gives eight digits, for example 1963, 8, 1 as "19630801". The calendar is not checked; callers
// pass days that exist in the month.
std::string yyyymmdd(int year, int month, int day) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", year, month, day);
  return buffer;
}

// Short forms for the writers' rows. A row lists its values in the order of the table's fields in
// demo_tables().
Value text(std::string_view s) { return Value::character(std::string(s)); }
Value number(double n) { return Value::numeric(n); }
Value flag(bool b) { return Value::boolean(b); }

// ---- sample vocabulary -------------------------------------------------

constexpr std::array<std::string_view, 40> kSurnames = {
    "Smith",  "Jones",    "Williams", "Taylor",  "Brown",          "Davies",   "Evans",
    "Wilson", "Thomas",   "Johnson",  "Roberts", "Robinson",       "Thompson", "Wright",
    "Walker", "White",    "Edwards",  "Hughes",  "Green",          "Hall",     "Lewis",
    "Harris", "Clarke",   "Patel",    "Jackson", "Wood",           "Turner",   "Martin",
    "Cooper", "Hill",     "Ward",     "Morris",  "Moore",          "Clark",    "Lee",
    "King",   "McDonald", "macleod",  "o'brien", "Fitzgerald-Hume"};

// The order and length of a word list are part of the output: pick() chooses by index, so a
// changed list gives different rows from the same stream.
constexpr std::array<std::string_view, 20> kForenames = {
    "John", "David", "Michael", "Peter", "Susan",  "Margaret", "Alan",  "Janet", "Brian",  "Carol",
    "Ian",  "Karen", "Robert",  "Helen", "Gareth", "Fiona",    "Colin", "Linda", "Stuart", "Ann"};

constexpr std::array<std::string_view, 24> kCompanyWords = {
    "Haulage",   "Builders",  "Plant Hire",      "Farms",       "Motors",   "Couriers",
    "Joinery",   "Removals",  "Garden Services", "Electrical",  "Plumbing", "Taxis",
    "Coaches",   "Logistics", "Roofing",         "Engineering", "Catering", "Contractors",
    "Transport", "Dairies",   "Scaffolding",     "Glazing",     "Tyres",    "Fencing"};

constexpr std::array<std::string_view, 24> kTowns = {
    "Leeds",    "Bristol", "Norwich", "Exeter", "York",    "Carlisle", "Swansea",      "Derby",
    "Ipswich",  "Chester", "Lincoln", "Perth",  "Preston", "Reading",  "Truro",        "Hereford",
    "Stirling", "Bangor",  "Kendal",  "Whitby", "Taunton", "Ludlow",   "Peterborough", "Aberdeen"};

constexpr std::array<std::string_view, 24> kStreets = {
    "High Street",   "Station Road",  "Church Lane",    "Mill Road",   "Park Avenue",
    "London Road",   "Victoria Road", "Green Lane",     "Manor Way",   "Queens Road",
    "New Street",    "Kings Drive",   "Orchard Close",  "Main Street", "West End",
    "Bridge Street", "Market Place",  "Elm Grove",      "Castle Hill", "The Crescent",
    "School Lane",   "North Road",    "Albert Terrace", "Moor Lane"};

// Postcode areas: one or two letters.
constexpr std::array<std::string_view, 48> kPostcodeAreas = {
    "AB", "B",  "BA", "BD", "BH", "BN", "BS", "CA", "CB", "CF", "CH", "CM", "CV", "DE", "DN", "E",
    "EH", "EX", "G",  "GL", "HG", "HR", "HU", "IP", "KA", "L",  "LA", "LD", "LE", "LN", "LS", "M",
    "N",  "NE", "NG", "NR", "OX", "PE", "PL", "PR", "S",  "SA", "SO", "SY", "TA", "TR", "WR", "YO"};
// The 20 letters make 400 pairs, the 400 that write_postcode() counts and divides by;
// prospect_details() also draws below(20). A change of length must be carried to both.
constexpr std::string_view kInwardLetters = "ABDEFGHJLNPQRSTUWXYZ";  // 20

// write_conv() relies on there being 24 names and takes the first two letters of each for its
// codes.
constexpr std::array<std::string_view, 24> kManufacturers = {
    "ALDWYCH",  "BRENTFORD", "CALDER", "DORSET",  "EASTLEIGH", "FALKIRK",
    "GRANTHAM", "HALIFAX",   "ILKLEY", "JARROW",  "KESTREL",   "LANCASTER",
    "MERCIAN",  "NORTHGATE", "OSPREY", "PENNINE", "QUANTOCK",  "ROCHDALE",
    "SEVERN",   "TEVIOT",    "ULSTER", "VALIANT", "WESSEX",    "YARMOUTH"};
constexpr std::array<std::string_view, 16> kModels = {
    "Alpha", "Brisk",   "Comet", "Dart", "Envoy",  "Falcon", "Gazelle", "Heron",
    "Ibex",  "Javelin", "Kite",  "Lynx", "Marlin", "Nomad",  "Orbit",   "Puma"};
constexpr std::array<std::string_view, 16> kTrims = {
    "1.1 L 3DR", "1.3 GL 5DR", "1.6 GLS 4DR",   "2.0 GTI 3DR", "1.8 Estate",  "2.5 V6 Auto",
    "1.9 D 5DR", "1.4 LX 3DR", "Van 1.8 D",     "Pick-up 2.3", "1.0 Popular", "2.0 Ghia 4DR",
    "1.6 Sport", "1.3 Van",    "3.0 Executive", "1.5 Turbo D"};

// The place in this list sets the occupation code, (place + 1) * 10, and the loading, so a new job
// belongs at the end if existing codes are to stay.
constexpr std::array<std::string_view, 30> kJobs = {
    "Accountant", "Actor",         "Agricultural Worker",
    "Architect",  "Baker",         "Bank Clerk",
    "Bricklayer", "Bus Driver",    "Carpenter",
    "Chef",       "Civil Servant", "Company Director",
    "Dentist",    "Doctor",        "Electrician",
    "Engineer",   "Farmer",        "Fire Officer",
    "Journalist", "Lecturer",      "Mechanic",
    "Musician",   "Nurse",         "Police Officer",
    "Publican",   "Retired",       "Sales Representative",
    "Solicitor",  "Student",       "Teacher"};

// write_vehicle() takes its index modulo a literal 12, which must follow the length of this list.
constexpr std::array<std::string_view, 12> kBodyTypes = {
    "Saloon",  "Hatchback",     "Estate",           "Coupe", "Convertible",  "Light Van", "Pick-up",
    "Minibus", "Motor Caravan", "Four-wheel Drive", "Taxi",  "Goods Vehicle"};

// The insurers of the control table, by company number. The first and the
// last are inactive, so the setup program's walk has ends to skip over; one
// name exists only on an inactive insurer, and "NORTHERN" matches an
// inactive insurer before an active one.
struct Insurer {
  // cvcoy is written without padding, so it must have exactly the four characters of CVCOY.
  std::string_view cvcoy, cvname;
  bool active, agricult, selected;
  std::string_view starate;
  int next_month;  // months after the current one; -1 no date
};
// The company numbers rise down the list but the names do not: A020 ABBOTSFORD MUTUAL comes after
// A010 ALBION GENERAL, so an order by name differs from one by number. The rates mix upper and
// lower case.
constexpr std::array<Insurer, 18> kInsurers = {{
    {"A010", "ALBION GENERAL", false, false, false, "B", 1},
    {"A020", "ABBOTSFORD MUTUAL", true, true, true, "A1", 1},
    {"B105", "BRITANNIC MOTOR UNION", true, false, true, "std", 0},
    {"C220", "CALEDONIAN INSURANCE", true, true, false, "C2", 3},
    {"C300", "Abingdon & District", true, false, false, "B1", -1},
    {"D410", "DERWENT VALLEY", true, false, true, "A", 1},
    {"E500", "EASTERN COUNTIES FARMERS", true, true, true, "F1", 2},
    {"G610", "GRAMPIAN MOTOR POLICIES", false, false, false, "D", 0},
    {"H700", "HIGHWAY ASSURANCE", true, false, true, "b2", 6},
    {"K810", "KESTREL UNDERWRITING", true, false, false, "A2", 1},
    {"M900", "MERCIA PROVIDENT", true, true, true, "C", 0},
    {"N110", "NORTHERN COUNTIES", false, false, false, "B", 1},
    {"N120", "NORTHERN STAR MUTUAL", true, false, true, "A1", 4},
    {"P230", "PENNINE & GENERAL", true, true, false, "E", 1},
    {"S340", "SEVERN MOTOR INSURANCE", true, false, true, "std", 11},
    {"T450", "THAMES & MEDWAY", true, false, false, "B3", 0},
    {"W560", "WESSEX AGRICULTURAL", true, true, true, "A", 1},
    {"Y670", "YORKSHIRE PROVINCIAL", false, true, false, "C1", 2},
}};

// ---- memo file ---------------------------------------------------------

// Written whole under a temporary name and renamed over the table's memo
// file (which the table writer made empty) when complete.
class MemoFile {
 public:
  // Memos collect in a temporary file under the same directory; the final name is taken only in
  // finish(), so a run that stops before then has not replaced the memo file.
  MemoFile(const std::filesystem::path& directory, const std::string& name)
      : out_(resolve_name(directory, name), name, TemporaryKind::created) {
    // Block 0 is held free with zeros so that the first memo lands in block 1, where next_block_
    // starts.
    buffer_.assign(kDbtBlock, '\0');  // the header, written at the end
  }
  // Appends a memo, returns its first block number.
  long add(std::string_view memo) {
    const long first = next_block_;
    std::string bytes(memo);
    // Two 1Ah bytes end the memo's text. They are added before the blocks are counted, because
    // they can spill into one more.
    bytes += "\x1A\x1A";
    // Rounds up to whole blocks: a memo of kDbtBlock - 1 bytes has kDbtBlock + 1 with its end mark
    // and takes two. The resize then fills the rest with zeros so that the next memo starts on a
    // block boundary.
    const std::size_t blocks = (bytes.size() + kDbtBlock - 1) / kDbtBlock;
    bytes.resize(blocks * kDbtBlock, '\0');
    buffer_ += bytes;
    next_block_ += static_cast<long>(blocks);
    // Large tables hold many memos, so the buffer goes to disk once it reaches 1 MiB instead of
    // growing with the table.
    if (buffer_.size() >= kFlushBytes) flush();
    return first;
  }
  // Call once, after the last add(). The header carries the next free block, which is known only
  // now, and it must be in place before the temporary file takes the final name.
  void finish() {
    flush();
    out_.file().write_at(0, make_dbt_header(static_cast<std::uint32_t>(next_block_)));
    Temporary* group[] = {&out_};
    commit_replacements(group);
  }

 private:
  static constexpr std::size_t kFlushBytes = 1u << 20;
  void flush() {
    // Writes at the running offset, not at the end of the file. Block 0 goes out with the first
    // flush as zeros and is overwritten by finish().
    out_.file().write_at(
        written_, std::span(reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size()));
    written_ += buffer_.size();
    buffer_.clear();
  }
  Temporary out_;
  std::string buffer_;
  // Bytes already on disk. Between calls, written_ plus the buffer's size equals next_block_ *
  // kDbtBlock, which is what makes the block numbers handed out by add() true file positions.
  std::uint64_t written_ = 0;
  long next_block_ = 1;
};

// A memo field holds its block number as text, right-aligned in ten characters: block 1 is nine
// spaces and a "1". Ten spaces mean no memo.
std::string memo_field(long block) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%10ld", block);
  return buffer;
}

// ---- the tables ---------------------------------------------------------

struct Context {
  // These refer to the caller's objects, so a Context must not outlive the write_demo_table() call
  // that builds it.
  const std::filesystem::path& directory;
  const DemoScale& scale;
  const Date& today;
};

// Three rows in rising order, with no random stream.
void write_volexces(TableWriter& out, const Context&) {
  for (double level : {0.0, 50.0, 100.0}) out.add({number(level)});
}

void write_outmsg(TableWriter& out, const Context&) {
  static constexpr std::array<std::string_view, 12> kTexts = {
      "Quotation saved",          "Quotation printed",          "Prospect not found",
      "Postcode not recognised",  "Vehicle not on file",        "Driver under 21: refer",
      "Excess level not offered", "Insurer declines this risk", "Cover note issued",
      "Rate change pending",      "Renewal due this month",     "Please check the date"};
  Random random("OUTMSG");
  // The numbers run from 100 to 295 in fives and are distinct, while the 12 texts repeat over the
  // 40 rows.
  for (long i : shuffled(40, random)) {
    out.add({number(static_cast<double>(i * 5 + 100)),
             text(pad(kTexts[static_cast<std::size_t>(i) % kTexts.size()], 60)),
             text(random.chance(50) ? "W" : "I")});
  }
}

void write_weights(TableWriter& out, const Context&) {
  Random random("WEIGHTS");
  for (long i : shuffled(30, random)) {
    // Row 3, for example, gives 1000 + 750 + 1.5 = 1751.5. The largest, row 29, is 8250.5, within
    // the field's one decimal and seven places.
    const double gross = 1000 + i * 250.0 + (i % 4) * 0.5;  // kg, a few half kilos
    // Negative up to i = 7 (-0.25) and positive from i = 8 (1.5), so both signs occur in the
    // column.
    const double cc = -12.5 + i * 1.75;                     // loading %, the small ones discounted
    out.add({number(gross), number(cc), number(static_cast<double>(i / 5 + 1))});
  }
}

void write_value(TableWriter& out, const Context&) {
  Random random("VALUE");
  for (long i : shuffled(40, random)) {
    const double value = 500 + i * 1250.0 + (i % 3) * 0.99;
    // VALGROUP is a character field, so the group is written "01" to "10" with its zero; as plain
    // digits, "10" would sort before "2". The loading runs from -5.0 to -0.5 for the ten cheapest
    // rows and is 7.5 or more after them.
    out.add(
        {number(value), text(digits(i / 4 + 1, 2)), number(i < 10 ? -5.0 + i * 0.5 : i * 0.75)});
  }
}

void write_postcode(TableWriter& out, const Context& c) {
  Random random("POSTCODE");
  // Every code is distinct: area, district 1-40, inward digit and two letters.
  const long space = static_cast<long>(kPostcodeAreas.size()) * 40 * 10 * 400;
  // Asking for more codes than exist gives all 7,680,000 of them and no duplicates.
  const long n = std::min(c.scale.postcodes, space);
  // Spreads the codes over the whole space: 1,800,000 of them give a step of 4. The floor of 1
  // avoids a division by zero when no postcodes are wanted.
  const long step = space / std::max(n, 1L);
  for (long k : shuffled(n, random)) {
    // The code is a mixed-radix number, taken apart from its last digits. With step 4, k =
    // 1,000,123 gives 4,000,492: letter pair 92 (F, R), inward digit 1, district 1, area 25 (L),
    // so "L1" and "1FR". Different k give different codes because each part has its own range.
    long code = k * step;
    const long letters = code % 400;
    code /= 400;
    const long inward = code % 10;
    code /= 10;
    const long district = code % 40 + 1;
    const long area = code / 40;
    std::string prefix =
        std::string(kPostcodeAreas[static_cast<std::size_t>(area)]) + std::to_string(district);
    std::string suffix = std::to_string(inward);
    suffix += kInwardLetters[static_cast<std::size_t>(letters / 20)];
    suffix += kInwardLetters[static_cast<std::size_t>(letters % 20)];
    out.add({text(pad(prefix, 4)), text(suffix), number(static_cast<double>(random.between(1, 20))),
             text(pad(random.pick(kTowns), 20))});
  }
}

void write_job(TableWriter& out, const Context&) {
  Random random("JOB");
  for (long i : shuffled(static_cast<long>(kJobs.size()), random)) {
    // Codes run from 10 to 300. Every third job has a discount, from -10.0 at i = 0 to -3.25 at i
    // = 27; the others are loaded by 1.5 for each step of i.
    out.add({number(static_cast<double>(i * 10 + 10)),
             text(pad(kJobs[static_cast<std::size_t>(i)], 30)),
             number(i % 3 == 0 ? -10.0 + i * 0.25 : i * 1.5)});
  }
}

void write_vehicle(TableWriter& out, const Context&) {
  Random random("VEHICLE");
  // Four rounds of the 12 body types: the numbers 1 to 48 are distinct, the descriptions are not.
  for (long i : shuffled(static_cast<long>(kBodyTypes.size()) * 4, random)) {
    out.add({number(static_cast<double>(i + 1)),
             text(pad(kBodyTypes[static_cast<std::size_t>(i % 12)], 20)),
             number(static_cast<double>(i % 20 + 1))});
  }
}

void write_conv(TableWriter& out, const Context&) {
  Random random("CONV");
  for (long i : shuffled(50, random)) {
    // Two letters and three digits fill DVLC_CODE exactly, without padding. Row 30 is maker 6 with
    // 30 * 7, so "GR210". The numbers reach only 343 with 50 rows, so the modulo does not wrap and
    // no code repeats.
    std::string code(kManufacturers[static_cast<std::size_t>(i % 24)].substr(0, 2));
    code += digits(i * 7 % 1000, 3);
    out.add({text(code), number(static_cast<double>(i + 1)),
             text(pad(kManufacturers[static_cast<std::size_t>(i % 24)], 20))});
  }
}

void write_zepmsg(TableWriter& out, const Context&) {
  static constexpr std::array<std::string_view, 6> kSystem = {
      "Index files need rebuilding",  "Disk space low", "Printer not ready",
      "Table in use by another user", "Date not set",   "Backup overdue"};
  Random random("ZEPMSG");
  // Negative numbers are the system's own messages.
  for (long i : shuffled(30, random)) {
    // The first six become -1 to -6; the rest run from 18 to 87 in threes, so the two groups
    // cannot meet.
    const long msgno = i < 6 ? -(i + 1) : i * 3;
    const std::string msg = i < 6 ? std::string(kSystem[static_cast<std::size_t>(i)])
                                  : "Quotation message " + std::to_string(msgno);
    out.add({number(static_cast<double>(msgno)), text(pad(msg, 70))});
  }
}

void write_zepctrl(TableWriter& out, const Context& c) {
  Random random("ZEPCTRL");
  for (long i : shuffled(static_cast<long>(kInsurers.size()), random)) {
    const Insurer& insurer = kInsurers[static_cast<std::size_t>(i)];
    // Eight spaces are a blank date, kept for an insurer whose next_month is -1.
    Value next_date = Value::date("        ");
    if (insurer.next_month >= 0) {
      // Months are counted from 0 so that the year carries by division: November plus 3 is 10 + 3
      // = 13, which is one year on and month 13 % 12 + 1 = 2, February. The day stops at 28 so
      // that it exists in every month.
      const int months = c.today.month - 1 + insurer.next_month;
      next_date = Value::date(yyyymmdd(c.today.year + months / 12, months % 12 + 1,
                                       static_cast<int>(random.between(1, 28))));
    }
    out.add({text(insurer.cvcoy), text(pad(insurer.cvname, 24)), flag(insurer.active), next_date,
             flag(insurer.agricult), flag(insurer.selected), text(pad(insurer.starate, 5)),
             text(pad("01" + digits(random.between(100, 999), 3) + " " +
                          digits(random.between(100000, 999999), 6),
                      14))});
  }
}

void write_vehdesc(TableWriter& out, const Context& c) {
  Random random("VEHDESC");
  // Not shuffled, since each row is drawn at random anyway. Rows may repeat, so nothing here is a
  // unique key.
  for (long i = 0; i < c.scale.vehicle_descriptions; ++i) {
    // The draws stand in a braced list, which C++ evaluates from left to right, so each column
    // gets the same numbers under any compiler.
    out.add({text(pad(random.pick(kManufacturers), 15)), text(pad(random.pick(kModels), 15)),
             text(pad(random.pick(kTrims), 20)), number(static_cast<double>(random.between(1, 20))),
             number(static_cast<double>(random.between(9, 30) * 100))});
  }
}

void write_regyear(TableWriter& out, const Context&) {
  Random random("REGYEAR");
  // Suffix letters ran A (1963) to Y; prefix letters began again with A in
  // 1983, so most letters stand for two years.
  static constexpr std::string_view kLetters = "ABCDEFGHJKLMNPRSTVWXY";
  std::vector<std::pair<char, int>> rows;
  // There are 21 letters. The second series stops at 2001, which is W (1983 + 18), so X and Y have
  // one year each and the table has 40 rows.
  for (std::size_t k = 0; k < kLetters.size(); ++k) {
    rows.push_back({kLetters[k], 1963 + static_cast<int>(k)});
    if (1983 + static_cast<int>(k) <= 2001)
      rows.push_back({kLetters[k], 1983 + static_cast<int>(k)});
  }
  for (long i : shuffled(static_cast<long>(rows.size()), random)) {
    const auto& [letter, year] = rows[static_cast<std::size_t>(i)];
    // A registration year runs from 1 August to 31 July: the first A is 19630801 to 19640731.
    out.add({text(std::string(1, letter)), text(std::to_string(year)),
             Value::date(yyyymmdd(year, 8, 1)), Value::date(yyyymmdd(year + 1, 7, 31))});
  }
}

// PROS_DET is one 254-character block of the prospect's details:
//   1-2 title code, 3-32 company, 33-62 street, 63-82 town,
//   83-90 postcode, 91-227 remarks, 228-239 surname, 240-254 forenames.
std::string prospect_details(Random& random, bool commercial) {
  std::string det(254, ' ');
  // Positions count from 1, as in the layout above. The replacement is padded to the width it
  // replaces, so the block stays at 254 characters as long as from + width - 1 does not pass 254.
  auto put = [&det](std::size_t from, std::string_view value, std::size_t width) {
    det.replace(from - 1, width, pad(value, width));
  };
  // Picked once and used twice, so that a commercial prospect's company bears the surname stored
  // at 228.
  const std::string_view surname = random.pick(kSurnames);
  put(1, digits(random.between(1, 5), 2), 2);
  // A private prospect keeps the company blank. The longest names do not fit: "Fitzgerald-Hume
  // Garden Services Ltd" has 35 characters and is cut to 30.
  if (commercial)
    put(3,
        std::string(surname) + " " + std::string(random.pick(kCompanyWords)) +
            (random.chance(50) ? " Ltd" : ""),
        30);
  put(33, std::to_string(random.between(1, 199)) + " " + std::string(random.pick(kStreets)), 30);
  put(63, random.pick(kTowns), 20);
  // At its longest, as in "AB40 1AA", the postcode fills the eight characters exactly.
  put(83,
      std::string(random.pick(kPostcodeAreas)) + std::to_string(random.between(1, 40)) + " " +
          std::to_string(random.between(0, 9)) +
          kInwardLetters[static_cast<std::size_t>(random.below(20))] +
          kInwardLetters[static_cast<std::size_t>(random.below(20))],
      8);
  put(91, random.chance(30) ? "Renewal quoted by telephone" : "", 137);
  put(228, surname, 12);
  put(240, random.pick(kForenames), 15);
  return det;
}

void write_prospect(TableWriter& out, const Context& c) {
  Random random("PROSPECT");
  MemoFile memo(c.directory, "PROSPECT.DBT");
  long position = 0;
  for (long k : shuffled(c.scale.prospects, random)) {
    // Counts rows as written, from 1. Notes and deletions go by place in the file, not by prospect
    // number.
    ++position;
    const bool commercial = random.chance(25);
    // With the P, seven digits fill the eight characters of PROS_NO. Numbers up to 9,999,999 fit,
    // which leaves room for the 7,615,189 of the "max" scale.
    std::string pros_no = "P" + digits(k + 1, 7);
    std::string note(10, ' ');
    // Rows 3, 11, 19 and so on get a memo, deleted or not: with deleted_every at 20, row 27 has
    // both.
    if (position % 8 == 3) {
      note = memo_field(memo.add("Prospect " + pros_no +
                                 ": called back about cover.\r\n"
                                 "Quote held for thirty days."));
    }
    const std::string date =
        yyyymmdd(c.today.year - static_cast<int>(random.between(0, 3)),
                 static_cast<int>(random.between(1, 12)), static_cast<int>(random.between(1, 28)));
    // The test for 0 comes first because it guards the modulo. With 20, rows 7, 27 and 47 are
    // deleted; the remainder of 7 keeps the match reachable for small values, so 5 gives rows 2, 7
    // and 12.
    const bool deleted =
        c.scale.deleted_every > 0 && position % c.scale.deleted_every == 7 % c.scale.deleted_every;
    out.add({text(pros_no), text(commercial ? "C" : "P"),
             text(prospect_details(random, commercial)), Value::date(date), text(note)},
            deleted);
  }
  // The table is finished first and the memo file second, so that the filled memo file replaces
  // the empty one from the table writer and not the other way round.
  out.finish();
  memo.finish();
}

void write_zephelp(TableWriter& out, const Context&) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kHelp = {{
      {"CVCOY", "Company number of the insurer, four characters"},
      {"CVNAME", "Name of the insurer as printed on quotations"},
      {"SELECTED", "Y if the insurer is offered on new quotations"},
      {"STARATE", "Rating table used for this insurer"},
      {"AGRICULT", "Y if the insurer writes agricultural policies"},
      {"VOL_XS", "Voluntary excess: 0 to 175 in steps of 25"},
      {"PROS_NO", "Prospect number, P followed by seven digits"},
      {"PROS_TYPE", "P private, C commercial"},
      {"POSTCODE", "Full postcode of the garaging address"},
      {"REGNO", "Registration year letter"},
      {"VEHVALUE", "Value of the vehicle in pounds"},
      {"JOB_NUM", "Occupation code of the main driver"},
      {"GVWEIGHT", "Gross vehicle weight in kilograms"},
      {"NEXTDATE", "Date of the insurer's next rate change"},
  }};
  Random random("ZEPHELP");
  for (long i : shuffled(static_cast<long>(kHelp.size()), random)) {
    const auto& [field, help] = kHelp[static_cast<std::size_t>(i)];
    out.add({text(pad(field, 10)), text(pad(help, 70))});
  }
}

// Ties a table's fields to the function that fills them. The two must agree in the number, order
// and widths of the values.
struct DemoTable {
  std::string_view name;
  std::vector<FieldSpec> fields;
  void (*write)(TableWriter&, const Context&);
};

// Built on the first call and never changed afterwards, so references and pointers into it hold
// until the program ends.
const std::vector<DemoTable>& demo_tables() {
  // ZEPCTRL's first seven fields and VOLEXCES's VOL_XS are what the setup
  // program works on; keep them as they are.
  static const std::vector<DemoTable> kTables = {
      {"VOLEXCES", {{"VOL_XS", 'N', 3, 0}}, write_volexces},
      {"OUTMSG",
       {{"MSGNUM", 'N', 4, 0}, {"MSGTEXT", 'C', 60, 0}, {"MSGCLASS", 'C', 1, 0}},
       write_outmsg},
      {"WEIGHTS",
       {{"GVWEIGHT", 'N', 7, 1}, {"CCWEIGHT", 'N', 6, 2}, {"WTGROUP", 'N', 2, 0}},
       write_weights},
      {"VALUE",
       {{"VEHVALUE", 'N', 9, 2}, {"VALGROUP", 'C', 2, 0}, {"LOADING", 'N', 6, 2}},
       write_value},
      {"POSTCODE",
       {{"PREFIX", 'C', 4, 0},
        {"SUFFIX", 'C', 3, 0},
        {"AREARATE", 'N', 2, 0},
        {"TOWN", 'C', 20, 0}},
       write_postcode},
      {"JOB",
       {{"JOB_NUM", 'N', 4, 0}, {"JOB_DESC", 'C', 30, 0}, {"JOB_LOAD", 'N', 6, 2}},
       write_job},
      {"VEHICLE",
       {{"VEH_NUM", 'N', 5, 0}, {"VEH_TYPE", 'C', 20, 0}, {"VEH_GROUP", 'N', 2, 0}},
       write_vehicle},
      {"CONV",
       {{"DVLC_CODE", 'C', 5, 0}, {"VEH_NUM", 'N', 5, 0}, {"MAKE", 'C', 20, 0}},
       write_conv},
      {"ZEPMSG", {{"MSGNO", 'N', 4, 0}, {"MSGTEXT", 'C', 70, 0}}, write_zepmsg},
      {"ZEPCTRL",
       {{"CVCOY", 'C', 4, 0},
        {"CVNAME", 'C', 24, 0},
        {"ACTIVE", 'L', 1, 0},
        {"NEXTDATE", 'D', 8, 0},
        {"AGRICULT", 'L', 1, 0},
        {"SELECTED", 'L', 1, 0},
        {"STARATE", 'C', 5, 0},
        {"CVPHONE", 'C', 14, 0}},
       write_zepctrl},
      {"VEHDESC",
       {{"MANUFACT", 'C', 15, 0},
        {"MODEL", 'C', 15, 0},
        {"DESC", 'C', 20, 0},
        {"VEHGROUP", 'N', 2, 0},
        {"ENGINECC", 'N', 5, 0}},
       write_vehdesc},
      {"REGYEAR",
       {{"REGNO", 'C', 1, 0}, {"YEAR", 'C', 4, 0}, {"DATEFROM", 'D', 8, 0}, {"DATETO", 'D', 8, 0}},
       write_regyear},
      {"PROSPECT",
       {{"PROS_NO", 'C', 8, 0},
        {"PROS_TYPE", 'C', 1, 0},
        {"PROS_DET", 'C', 254, 0},
        {"PROS_DATE", 'D', 8, 0},
        {"PROS_NOTE", 'M', 10, 0}},
       write_prospect},
      {"ZEPHELP", {{"HELPFIELD", 'C', 10, 0}, {"HELPTEXT", 'C', 70, 0}}, write_zephelp},
  };
  return kTables;
}

// Names are compared exactly, in upper case and without an extension; an unknown name gives null.
const DemoTable* find_demo_table(std::string_view name) {
  for (const DemoTable& t : demo_tables())
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace

std::optional<DemoScale> demo_scale(std::string_view name) {
  if (name == "demo") return DemoScale{};
  if (name == "office") return DemoScale{1'800'000, 1'000'000, 60'000, 20};
  if (name == "max") {
    // As many prospects as a table file of 2 GB (the largest a signed 32-bit
    // file offset reaches) holds: header, records and the closing 1Ah.
    const std::vector<FieldSpec> fields = demo_fields("PROSPECT");
    // A 32-byte header, 32 bytes for each field and one closing byte: 193 for the five fields of
    // PROSPECT.
    const std::size_t header = 32 + 32 * fields.size() + 1;
    // Starts at 1 for the deletion mark before each record; with the field lengths a prospect
    // takes 282 bytes.
    std::size_t record = 1;
    for (const FieldSpec& f : fields) record += static_cast<std::size_t>(f.length);
    // The 1 taken off is the closing 1Ah. (2147483647 - 193 - 1) / 282 rounds down to 7,615,189
    // prospects.
    const long prospects = static_cast<long>((0x7FFFFFFFu - header - 1) / record);
    return DemoScale{1'800'000, prospects, 60'000, 20};
  }
  return std::nullopt;
}

// Returns a copy. An unknown table gives an empty list, where write_demo_table() throws.
std::vector<FieldSpec> demo_fields(std::string_view table) {
  const DemoTable* t = find_demo_table(table);
  return t ? t->fields : std::vector<FieldSpec>{};
}

void write_demo_table(const std::filesystem::path& directory, std::string_view table,
                      const DemoScale& scale, const Date& today) {
  const DemoTable* t = find_demo_table(table);
  // Checked before the writer is made, so a wrong name touches no file.
  if (!t) throw std::invalid_argument("not a catalogue table: " + std::string(table));
  const Context context{directory, scale, today};
  TableWriter out(directory, t->name, t->fields);
  t->write(out, context);
  // The other writers leave finish() to this line. A new writer that has to finish its table
  // itself must be excepted here too.
  if (t->write != write_prospect) out.finish();  // the prospect writer finishes before its memo
}

// Goes by extension alone, in either case, so it also removes indexes that are not in the
// catalogue, unlike remove_catalogue_files().
void remove_index_files(const std::filesystem::path& directory) {
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string ext = entry.path().extension().string();
    // toupper() is defined only for unsigned char values and EOF, hence the cast for characters
    // above 127.
    for (char& ch : ext) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (ext == ".NTX" && entry.is_regular_file()) std::filesystem::remove(entry.path());
  }
}

namespace {

std::string upper_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return name;
}

// The file names the demo writes, in upper case: each table and its memo
// file (only PROSPECT has one, but a stale memo of another catalogue table
// belongs to the table it replaces), and the index files.
std::vector<std::string> catalogue_file_names() {
  std::vector<std::string> names;
  for (const CatalogueEntry& entry : kCatalogue) {
    names.push_back(std::string(entry.table) + ".DBF");
    names.push_back(std::string(entry.table) + ".DBT");
    for (const IndexFile& index : entry.indexes())
      names.push_back(std::string(index.name) + ".NTX");
  }
  return names;
}

// An index name that is a link (symbolic, or one of several hard links) is
// left to the index build, which writes through it only to an index and
// refuses it otherwise, as zepindex does; removing it here would hide that.
bool left_to_the_index_build(const std::filesystem::path& path) {
  // An extension is itself a path whose file name is the whole of it, so upper_name() serves here
  // too. Tables and memo files return false and are removed even when they are links.
  if (upper_name(path.extension()) != ".NTX") return false;
  const NameHolds holds = what_name_holds(path);
  return holds.kind == NameHolds::symbolic_link || holds.kind == NameHolds::dangling_link ||
         holds.kind == NameHolds::hard_link;
}

}  // namespace

std::vector<std::string> data_files_in(const std::filesystem::path& directory) {
  std::vector<std::string> found;
  std::error_code error;
  // With an error code, a directory that is missing or cannot be read as one gives an empty list
  // instead of an exception.
  if (!std::filesystem::is_directory(directory, error)) return found;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_directory(error)) continue;
    const std::string ext = upper_name(entry.path().extension());
    if (ext == ".DBF" || ext == ".DBT" || ext == ".NTX")
      found.push_back(entry.path().filename().string());
  }
  // The order in which a directory is walked is unspecified; sorting makes the list repeatable.
  // Names keep the case they have on disk.
  std::sort(found.begin(), found.end());
  return found;
}

void remove_catalogue_files(const std::filesystem::path& directory) {
  const std::vector<std::string> names = catalogue_file_names();
  // Paths are gathered first and removed after the walk, so the directory does not change under
  // its iterator.
  std::vector<std::filesystem::path> doomed;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_directory()) continue;
    if (std::find(names.begin(), names.end(), upper_name(entry.path())) != names.end() &&
        !left_to_the_index_build(entry.path()))
      doomed.push_back(entry.path());
  }
  for (const auto& path : doomed) std::filesystem::remove(path);
}

// Needs every catalogue table in place. index_on() works on the table last opened by use(), so a
// table's indexes are built before the next one is opened.
void build_demo_indexes(const std::filesystem::path& directory) {
  Variables vars;
  Table table(vars, directory);
  for (const CatalogueEntry& entry : kCatalogue) {
    table.use(entry.table);
    for (const IndexFile& index : entry.indexes()) table.index_on(index.key, index.name);
  }
  table.close_all();
}

// The order matters: the directory must exist before it is walked for old files, those go before
// new tables are written, and the indexes come last because they are built from the tables.
void make_demo_data(const std::filesystem::path& directory, const DemoScale& scale,
                    const Date& today) {
  std::filesystem::create_directories(directory);
  remove_catalogue_files(directory);
  // Each catalogue table needs an entry in demo_tables(); one without it throws here, after the
  // old files have been removed.
  for (const CatalogueEntry& entry : kCatalogue)
    write_demo_table(directory, entry.table, scale, today);
  build_demo_indexes(directory);
}

}  // namespace zep
