/*
 * Feeds the /proc parsers fixed text in the kernel's layout, so the results do not depend on the
 * processes or locks of the machine that runs the tests. The samples mix good lines with near
 * misses: names that imitate other fields, lines of the wrong kind and numbers with stray letters.
 * Each test calls its parser directly and shares no state with the others.
 */
#include "platform/proc_text.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

namespace qb::platform {
namespace {

// The kernel's stat line of a process of the given name: fields 3 on as a
// sleeping process without a terminal shows them (tpgid -1), started at
// tick 87371.
std::string statLine(const std::string& name) {
  // The children's user time is -2 here, which the parser must return as 0. The closing line feed
  // stays on the last word, past the start time.
  return "20633 (" + name +
         ") S 20545 20546 20843 0 -1 4194304 144 0 0 0 7 3 -2 0 20 0 1 0 87371 2990080 409 18446744073709551615 0\n";
}

// The name "a) R 1 (b c" would yield state R and parent 1 if the fields were counted from its
// first ")". The empty name shows that "()" is still valid.
TEST(ProcText, StatFieldsCountFromTheCommandNamesLastParenthesis) {
  for (const std::string name : {"sleep", "a) R 1 (b c", "x\ny) Z 1 2", "()", ""}) {
    auto st = ParseProcStat(statLine(name));
    ASSERT_TRUE(st) << name;
    EXPECT_EQ(st->Name, name);
    EXPECT_EQ(st->State, 'S');
    EXPECT_EQ(st->PPID, 20545);
    EXPECT_EQ(st->PGRP, 20546);
    EXPECT_EQ(st->Session, 20843);
    EXPECT_EQ(st->UTime, 7u);
    EXPECT_EQ(st->STime, 3u);
    EXPECT_EQ(st->CUTime, 0u);
    EXPECT_EQ(st->StartTime, 87371u);
  }
  const std::string whole = statLine("game");
  // In order: 19 fields where 20 are needed, no parentheses, a start time of "x", a state of two
  // letters, a parent of "-1x", and a ")" that comes before the only "(".
  for (const std::string& bad : {whole.substr(0, whole.find(" 87371")), std::string("20633 game S 1 1 1"),
                                std::string("20633 (game) S 1 1 1 0 -1 4 1 0 0 0 7 3 0 0 20 0 1 0 x 1"),
                                std::string("20633 (game) SZ 1 1 1 0 -1 4 1 0 0 0 7 3 0 0 20 0 1 0 5 1"),
                                std::string("20633 (game) S -1x 1 1 0 -1 4 1 0 0 0 7 3 0 0 20 0 1 0 5 1"),
                                std::string(") 20633 (game S 1 1 1 0 -1 4 1 0 0 0 7 3 0 0 20 0 1 0 5 1")}) {
    EXPECT_FALSE(ParseProcStat(bad)) << bad;
  }
}

TEST(ProcText, StatusAndFdinfo) {
  const ProcStatus st = ParseProcStatus(
      "Name:\tUid: 0 0 0 0\nUid:\t1000\t1001\t1002\t1003\nGid:\t100\t100\t100\t100\nGroups:\t27 100 \n");
  EXPECT_EQ(st.UIDs, (std::vector<unsigned>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(st.Groups, (std::vector<unsigned>{27, 100}));
  // The one bad word empties the list, rather than leaving 1000, 1, 1.
  EXPECT_TRUE(ParseProcStatus("Uid:\t1000 x 1 1\n").UIDs.empty());
  EXPECT_EQ(ParseFdinfoPid("pos:\t0\nPid:\t20918\nNSpid:\t20918\n"), 20918);
  EXPECT_EQ(ParseFdinfoPid("Pid:\t-1\n"), -1);
  EXPECT_FALSE(ParseFdinfoPid("Pid:\t\n"));
  EXPECT_FALSE(ParseFdinfoPid("NSpid:\t5\n"));
}

TEST(ProcText, MappedFilesAreWholePathsOnce) {
  const std::string maps =
      "55d0-55d1 r--p 00000000 fe:00 10953303                   /srv/game/bin/server\n"
      "55d1-55d2 r-xp 00001000 fe:00 10953303                   /srv/game/bin/server\n"
      "7f6f-7f70 r--s 00000000 fe:00 10953285                   /srv/game/save game (1).sav\n"
      "7f70-7f71 r--s 00000000 fe:00 10953286                   /srv/game/gone (deleted)\n"
      "7f71-7f72 rw-p 00000000 00:00 0                          [heap]\n"
      "7f72-7f73 rw-p 00000000 00:00 0                          /not/a/file\n"
      "7f73-7f74 rw-p 00000000 fe:00 12\n";
  // The server is mapped twice but listed once. The removed file, the two lines with inode 0 and
  // the line without a path drop out, which leaves two paths.
  EXPECT_EQ(ParseMappedFiles(maps, 10),
            (std::vector<std::string>{"/srv/game/bin/server", "/srv/game/save game (1).sav"}));
  EXPECT_EQ(ParseMappedFiles(maps, 1), (std::vector<std::string>{"/srv/game/bin/server"}));
}

TEST(ProcText, FlockHolderOfOneFile) {
  const std::string locks =
      "1: OFDLCK ADVISORY  WRITE -1 fd:01:131090 0 0\n"
      "2: FLOCK  ADVISORY  WRITE 14696 fd:01:131091 0 EOF\n"
      "3: FLOCK  ADVISORY  WRITE 0 fd:01:131090 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 4343 fd:01:131090 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 27032 fd:01:131090 0 EOF\n";
  // Four lines are passed over before 27032: another kind of lock, another inode, a pid of 0 and a
  // waiter.
  EXPECT_EQ(ParseFlockHolder(locks, makedev(0xfd, 0x01), 131090), 27032);
  EXPECT_EQ(ParseFlockHolder(locks, makedev(0xfd, 0x01), 131091), 14696);
  EXPECT_FALSE(ParseFlockHolder(locks, makedev(0xfd, 0x02), 131090));
  EXPECT_FALSE(ParseFlockHolder(locks, makedev(0xfd, 0x01), 7));
}

}  // namespace
}  // namespace qb::platform
