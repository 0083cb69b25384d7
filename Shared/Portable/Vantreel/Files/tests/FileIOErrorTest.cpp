/*
 * Checks the message, the stored values and the choice of class of the file errors. Messages are
 * compared whole, with the errors caught through their FileIOError base. The table test sends each
 * listed errno through five throwing functions and compares the class thrown with a grid of
 * expected ones. The expected words and numbers, such as 39 for ENOTEMPTY, are those of Linux with
 * glibc, so another platform would fail here without any change in the classes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "Shared/Portable/Vantreel/Files/Errors.h"
#include "Shared/Portable/Vantreel/Files/FileErrorTables.h"
#include "Shared/Portable/Vantreel/Files/WindowsErrorDescription.h"

namespace {

TEST(FileIOErrorTest, MessageHasOnlyThePartsThatAreSet) {
  struct Case {
    // Holds a function that throws instead of an error object, since an error stored as its base
    // would lose the derived class that the message names.
    std::function<void()> raise;
    std::string message;
  };
  // The cases drop one part after another: the first has neither location nor code, the move has
  // two locations, and the last has code 0, which leaves out the description.
  const Case cases[] = {
      {[] { throw EmptyFileLocationError(); }, "File error \"class EmptyFileLocationError\""},
      {[] { throw FileNotFoundError(FileLocation("/x/y"), ENOENT); },
       "File error \"class FileNotFoundError\" on \"/x/y\" : \"No such file or directory (errno "
       "2)\""},
      {[] { throw FileMoveError(FileLocation("/a"), FileLocation("/b"), EXDEV); },
       "File error \"class FileMoveError\" on \"/a\" and \"/b\" : \"Invalid cross-device link "
       "(errno 18)\""},
      {[] { throw DirectoryFoundError(FileLocation("/d"), 0); },
       "File error \"class DirectoryFoundError\" on \"/d\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Thrown and caught by the base, as callers do: the message names the class thrown.
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const FileIOError& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_STREQ(e.what(), c.message.c_str());
    }
  }
}

// A range from Message() must stay valid: the message is built once and kept.
TEST(FileIOErrorTest, MessageRangeOutlivesLaterCalls) {
  const FileNotFoundError error(FileLocation("/x/y"), ENOENT);
  const UText<UTF8> first = error.Message();
  const std::string before = first.StdString();
  const char* what = error.what();
  // Compares addresses, not text: an equal start shows that the second call returned the kept
  // message and did not build a new one, which could leave the first range dangling.
  EXPECT_EQ(error.Message().begin(), first.begin());
  EXPECT_EQ(first.StdString(), before);
  EXPECT_EQ(std::string(what), before);
  EXPECT_EQ(error.what(), what);

  // Exceptions may be copied while they are thrown or caught, so a copy has to carry the message,
  // code and location itself.
  const FileNotFoundError copy = error;
  EXPECT_EQ(copy.Message(), before);
  EXPECT_EQ(copy.Code(), static_cast<std::uint32_t>(ENOENT));
  EXPECT_EQ(copy.Location(), "/x/y");
}

TEST(FileIOErrorTest, DescriptionIsTheSystemsWordsAndTheNumber) {
  EXPECT_EQ(WindowsErrorDescription(ENOTEMPTY), "Directory not empty (errno 39)");
}

// Each table must raise exactly the listed class, not a relative, with the location and code.
TEST(FileIOErrorTest, TablesRaiseTheListedClass) {
  using Thrower = void (*)(const FileLocation&, std::uint32_t);
  // This order is the column order of Row::classes; a table added or moved here needs the same
  // change in every row and in kTables.
  const Thrower tables[] = {ThrowFileErrorForCode, ThrowFileHandleError, ThrowFileSizingError,
                            ThrowFileReadError, ThrowFileWriteError};
  constexpr int kTables = 5;
  // Stands for a plain FileIOError, expected where a table has no special class for the code.
  const std::type_index base(typeid(FileIOError));
  struct Row {
    std::vector<int> codes;
    std::type_index classes[kTables];
  };
  const std::type_index notFound(typeid(FileNotFoundError)),
      noDirectory(typeid(DirectoryNotFoundError)), found(typeid(FileFoundError)),
      permission(typeid(FilePermissionError)), seek(typeid(FileSeekError)),
      lock(typeid(FileLockError)), full(typeid(DiskFullError));
  // The EEXIST row, for example, expects FileFoundError from the first three tables,
  // FilePermissionError from the read table and a plain FileIOError from the write table.
  const Row rows[] = {
      {{ENOENT, EBADF}, {notFound, notFound, notFound, base, base}},
      {{ENOTDIR, ENAMETOOLONG, ELOOP, ENODEV, ENXIO, EXDEV},
       {noDirectory, noDirectory, noDirectory, base, base}},
      {{EEXIST}, {found, found, found, permission, base}},
      {{EACCES, EPERM, EROFS, EISDIR}, {permission, permission, permission, permission, base}},
      {{ETXTBSY}, {permission, permission, permission, permission, permission}},
      {{ESPIPE, EOVERFLOW}, {seek, base, base, seek, seek}},
      {{EAGAIN, ENOLCK, EDEADLK}, {lock, lock, lock, lock, permission}},
      {{ENOSPC, EDQUOT, EFBIG}, {full, full, full, base, full}},
      {{EIO, EBUSY, ENOTEMPTY, EMFILE, EINVAL, 0x7fff}, {base, base, base, base, base}},
  };
  const FileLocation location("/t/f");
  for (const Row& row : rows) {
    for (int code : row.codes) {
      for (int table = 0; table < kTables; ++table) {
        SCOPED_TRACE("errno " + std::to_string(code) + ", table " + std::to_string(table));
        try {
          tables[table](location, static_cast<std::uint32_t>(code));
          ADD_FAILURE() << "nothing thrown";
        } catch (const FileIOError& e) {
          // typeid on the caught reference gives the class really thrown. The handler alone would
          // also accept a relative, since it catches everything derived from FileIOError.
          EXPECT_EQ(std::type_index(typeid(e)), row.classes[table]) << e.ClassName();
          EXPECT_EQ(e.Code(), static_cast<std::uint32_t>(code));
          EXPECT_EQ(e.Location(), "/t/f");
        }
      }
    }
  }
  for (Thrower table : tables) {
    // Code 0 means no failure, and each table returns normally for it, so a caller cannot count on
    // these functions never returning.
    EXPECT_NO_THROW(table(location, 0));
  }
}

}  // namespace
