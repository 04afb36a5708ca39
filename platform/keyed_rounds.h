// keyed_rounds.h: a table's records read a round at a time on several
// threads, each thread handing the records of its run of the round, with
// their numbers, to a sink: the pass under a big index build, a pack and a
// check of the indexes against their table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/dbf.h"
#include "platform/file.h"

namespace zep {

// The threads (and so the runs of a round) for keying a table of this size:
// 1 for a small table (under 16,384 records) or a single core, else up to 8.
unsigned keyed_tasks(const DbfHeader& header);

// Up to `count` records of an open table spread evenly over it, one after
// another: a sample for planning the buckets of its keys' sort. They are
// read in short runs at evenly spaced places (a few reads, not one for each
// record), deleted ones left out when `live_only`; fewer for a small table
// or one cut short.
std::vector<std::uint8_t> sample_records(const File& file, const DbfHeader& header,
                                         std::size_t count, bool live_only);

// Which records a round hands on.
enum class RoundRecords {
  every,        // numbered by their record number
  not_deleted,  // numbered as they will be in the packed table
};

// What is done with each round. begin() and end() are called on the
// thread that runs the rounds, record() on the thread of run `task`, for
// the records of that run in order; the runs' places follow one another.
class RoundSink {
 public:
  virtual ~RoundSink() = default;
  // At most `n` records come, at places 0 .. n-1 of the round.
  virtual void begin(std::size_t n) = 0;
  virtual void record(std::size_t task, std::span<const std::uint8_t> record, std::uint32_t number,
                      std::size_t place) = 0;
  // On the thread of run `task`, once it has handed its records: they took
  // places first .. first+count-1.
  virtual void run_done(std::size_t task, std::size_t first, std::size_t count) {
    (void)task;
    (void)first;
    (void)count;
  }
  // The records at places 0 .. n-1 were handed (others are to be dropped);
  // `last` when no round follows.
  virtual void end(std::size_t n, bool last) = 0;
};

// Reads the records of an open table in rounds of up to `round_bytes` (and
// `most` records), each round cut into `tasks` runs read on as many
// threads. check_interrupt() comes before each round. A read cut short
// (the file shrank under us) makes that round the last.
class KeyedRounds {
 public:
  KeyedRounds(const File& file, const DbfHeader& header, RoundRecords which, unsigned tasks,
              std::size_t round_bytes, std::size_t most);

  // Every round through `sink`. Returns the records read: fewer than the
  // header counts when the file was cut short. A failure of a read or of
  // the sink is thrown once the round's threads are done.
  std::uint64_t run(RoundSink& sink);
  // The most records a round holds.
  std::size_t round_records() const { return per_task_ * tasks_; }

 private:
  const File& file_;
  const DbfHeader& header_;
  RoundRecords which_;
  unsigned tasks_;
  std::size_t per_task_;  // records in one run of a round
};

}  // namespace zep
