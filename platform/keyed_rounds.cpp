// keyed_rounds.cpp: the records of a table read and handed on in rounds,
// each round's runs on threads of their own.
#include "platform/keyed_rounds.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/interrupt.h"
#include "platform/tasks.h"

namespace zep {

namespace {

// A big table is read and keyed on several threads (up to this many).
constexpr std::uint32_t kParallelKeysFrom = 16384;  // records
constexpr unsigned kMaxKeyThreads = 8;

}  // namespace

unsigned keyed_tasks(const DbfHeader& header) {
  const unsigned threads = worker_threads(kMaxKeyThreads);
  return threads >= 2 && header.record_count >= kParallelKeysFrom ? threads : 1;
}

std::vector<std::uint8_t> sample_records(const File& file, const DbfHeader& header,
                                         std::size_t count, bool live_only) {
  constexpr std::size_t kTaken = 32;  // records taken from each run
  // A run is read a little longer than it is taken, so that deleted records
  // leave enough.
  const std::size_t run_length = live_only ? kTaken + kTaken / 4 : kTaken;
  const std::size_t length = header.record_length;
  const std::size_t runs = (count + kTaken - 1) / kTaken;
  std::vector<std::uint8_t> out;
  if (header.record_count < runs * run_length || length == 0) return out;
  out.reserve(count * length);
  std::vector<std::uint8_t> run(run_length * length);
  for (std::size_t r = 0; r < runs && out.size() < count * length; ++r) {
    const std::uint64_t first = 1 + (header.record_count - run_length) * r / runs;
    const std::size_t got = file.read_at(header.record_offset(first), run) / length;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < got && taken < kTaken && out.size() < count * length; ++i) {
      const std::uint8_t* rec = run.data() + i * length;
      if (live_only && *rec == '*') continue;
      out.insert(out.end(), rec, rec + length);
      ++taken;
    }
  }
  return out;
}

KeyedRounds::KeyedRounds(const File& file, const DbfHeader& header, RoundRecords which,
                         unsigned tasks, std::size_t round_bytes, std::size_t most)
    : file_(file), header_(header), which_(which), tasks_(std::max(1u, tasks)) {
  const std::size_t per_round = std::max<std::size_t>(
      1, std::min<std::uint64_t>({round_bytes / header.record_length, header.record_count,
                                  std::max<std::size_t>(1, most)}));
  per_task_ = std::max<std::size_t>(1, per_round / tasks_);
}

std::uint64_t KeyedRounds::run(RoundSink& sink) {
  const std::size_t length = header_.record_length;
  const std::size_t per_round = per_task_ * tasks_;
  // Filled by the reads before any byte is used: not zeroed first, and its
  // pages first touched by the reading threads, side by side.
  const std::size_t in_bytes = std::min<std::uint64_t>(per_round, header_.record_count) * length;
  const std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[in_bytes]);
  std::vector<std::size_t> wanted(tasks_), got(tasks_), live(tasks_), before(tasks_);
  std::uint64_t read = 0;
  std::uint32_t handed = 0;     // records handed in earlier rounds
  TaskThreads threads(tasks_);  // kept for every round
  for (std::uint64_t first = 1; first <= header_.record_count; first += per_round) {
    check_interrupt();
    const std::size_t round = static_cast<std::size_t>(
        std::min<std::uint64_t>(per_round, header_.record_count - first + 1));
    const bool every = which_ == RoundRecords::every;
    if (every) sink.begin(round);
    // Each thread reads its run of the round; every record is handed at
    // once, the others once the runs are counted.
    threads.run(tasks_, [&](std::size_t t) {
      const std::size_t from = t * per_task_;
      wanted[t] = from < round ? std::min(per_task_, round - from) : 0;
      got[t] = live[t] = 0;
      if (wanted[t] == 0) return;
      const std::span<std::uint8_t> run(in.get() + from * length, wanted[t] * length);
      got[t] = file_.read_at(header_.record_offset(first + from), run) / length;
      for (std::size_t i = 0; i < got[t]; ++i) {
        const std::span<const std::uint8_t> rec = run.subspan(i * length, length);
        if (every) sink.record(t, rec, static_cast<std::uint32_t>(first + from + i), from + i);
        else live[t] += rec[0] != '*';
      }
      if (every) sink.run_done(t, from, got[t]);
    });
    // A read cut short ends the records there.
    std::size_t runs = tasks_, count = 0;
    bool cut_short = false;
    for (std::size_t t = 0; t < runs; ++t) {
      before[t] = count;
      count += every ? got[t] : live[t];
      read += got[t];
      if (got[t] < wanted[t]) {
        runs = t + 1;
        cut_short = true;
      }
    }
    if (!every) {
      sink.begin(count);
      threads.run(runs, [&](std::size_t t) {
        const std::uint8_t* rec = in.get() + t * per_task_ * length;
        std::size_t place = before[t];
        for (std::size_t i = 0; i < got[t]; ++i, rec += length) {
          if (*rec == '*') continue;
          sink.record(t, std::span(rec, length), static_cast<std::uint32_t>(handed + place + 1),
                      place);
          ++place;
        }
        sink.run_done(t, before[t], place - before[t]);
      });
    }
    handed += static_cast<std::uint32_t>(count);
    sink.end(count, cut_short || first + round > header_.record_count);
    if (cut_short) break;
  }
  return read;
}

}  // namespace zep
