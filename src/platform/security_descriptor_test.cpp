/*
 * Checks the text form by itself and then the reading and writing of a real directory. The first
 * test needs no file: it renders, parses and compares, then feeds the parser text it must refuse.
 * The second goes through one open descriptor while getfacl and setfacl work on the same directory
 * by path, so an error shared by the reader and the writer would still show. Its steps build on
 * each other, and their order matters.
 */
#include "platform/security_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

using Tag = AclEntry::Tag;

TEST(SecurityDescriptor, TextComesBackFromItsParseAndNothingElseParses) {
  // Group 100 is both the owning group and a named entry with other rights, so the two kinds must
  // stay apart in text and parse.
  SecurityDescriptor d{0, 100,
                       {{Tag::UserObj, 0, 7}, {Tag::User, 60001, 7}, {Tag::GroupObj, 0, 0}, {Tag::Group, 100, 5},
                        {Tag::Mask, 0, 7}, {Tag::Other, 0, 0}},
                       {{Tag::UserObj, 0, 7}, {Tag::GroupObj, 0, 0}, {Tag::Other, 0, 0}}};
  const std::string text = DescriptorText(d);
  EXPECT_EQ(text, "O:0G:100D:P(u::rwx,u:60001:rwx,g::---,g:100:r-x,m::rwx,o::---)I:(u::rwx,g::---,o::---)");
  auto back = ParseDescriptorText(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  for (const char* bad : {"O:0G:0D:(u::rwx,g::---,o::---)",             // not protected
                          "O:0G:0D:P(g::---,u::rwx,o::---)",             // out of order
                          "O:0G:0D:P(u::rwx,u:5:r--,g::---,o::---)",     // named entry without mask
                          "O:0G:0D:P(u::rwx,g::---,m::rwx,o::---)",      // mask without named entry
                          "O:0G:0D:P(u::rwx,u::rwx,g::---,o::---)",      // twice
                          "O:01G:0D:P(u::rwx,g::---,o::---)",            // not canonical
                          "O:0G:0D:P(u::rwz,g::---,o::---)",
                          "O:0G:0D:P(u::rwx,g::---,o::---)trailing",
                          ""}) {
    // The unlabelled strings fail in different places: "rwz" at the third permission letter, the
    // tail because it does not start with "I:(", and the empty string at the missing "O:".
    EXPECT_FALSE(ParseDescriptorText(bad)) << bad;
  }
}

// getfacl is the independent reader of what was written, and setfacl the
// independent writer of what is read.
TEST(SecurityDescriptor, WrittenAndReadListsAgreeWithTheAclTools) {
  test::TempDir tmp;
  const std::string dir = tmp.File("d");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Setting owner and group to 0 needs a run that is root or otherwise allowed to do so.
  SecurityDescriptor d{0, 0,
                       {{Tag::UserObj, 0, 7}, {Tag::User, 60001, 5}, {Tag::GroupObj, 0, 0}, {Tag::Mask, 0, 5},
                        {Tag::Other, 0, 0}},
                       {{Tag::UserObj, 0, 7}, {Tag::User, 60001, 7}, {Tag::GroupObj, 0, 0}, {Tag::Mask, 0, 7},
                        {Tag::Other, 0, 0}}};
  // An Error that tests false means success, hence ASSERT_FALSE.
  ASSERT_FALSE(WriteDescriptor(fd, d, {.owner = true, .group = true, .lists = true}));
  // The -n option prints ids as numbers, which the expected lines rely on.
  auto [rc, out] = test::RunCommand("getfacl -n -p " + dir);
  ASSERT_EQ(rc, 0) << out;
  for (const char* line : {"user::rwx", "user:60001:r-x", "group::---", "mask::r-x", "other::---",
                           "default:user:60001:rwx", "default:mask::rwx"}) {
    // The line feed requires the line to end right after the permissions. It does, as the masks
    // take nothing from the named entries and getfacl adds no effective-rights note.
    EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << out;
  }
  // Dropping the default list must make the "I:" part vanish from the text. Adding user 60002
  // makes setfacl recompute the mask as the union of r-x, r-- and ---, which is r-x.
  ASSERT_EQ(test::RunCommand("setfacl -k " + dir + " && setfacl -m u:60002:r-- " + dir).first, 0);
  auto read = ReadDescriptor(fd);
  ASSERT_TRUE(read);
  EXPECT_EQ(DescriptorText(*read), "O:0G:0D:P(u::rwx,u:60001:r-x,u:60002:r--,g::---,m::r-x,o::---)");
  // Removing the default list by writing none.
  read->access = {{Tag::UserObj, 0, 7}, {Tag::GroupObj, 0, 0}, {Tag::Other, 0, 0}};
  // With only lists set, owner and group stay untouched; the empty defaults select the removal
  // branch.
  ASSERT_FALSE(WriteDescriptor(fd, *read, {.lists = true}));
  EXPECT_EQ(DescriptorText(*ReadDescriptor(fd)), "O:0G:0D:P(u::rwx,g::---,o::---)");
  ::close(fd);
}

}  // namespace
}  // namespace qb::platform
