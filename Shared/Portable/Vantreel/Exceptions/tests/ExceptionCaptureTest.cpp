/*
 * Captures thrown exceptions and checks what their holders rethrow. The registry is shared by the
 * whole process and offers no removal, so a type registered in one test stays registered for those
 * that run after it. The tests therefore use separate types and compare counts, not absolute
 * sizes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <thread>

#include "Shared/Portable/Vantreel/Exceptions/ExceptionCapture.h"
#include "Shared/Portable/Vantreel/Exceptions/WindowsError.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"

class Foo : public DebuggableException {};
namespace capture_test {
class Registered : public ExceptionPL {
 public:
  explicit Registered(UText<UTF8> message) : ExceptionPL(message) {}
};
// Must stay out of every registration, or the test of the std::exception fallback would get the
// type itself back.
class NeverRegistered : public DebuggableException {};
}  // namespace capture_test

namespace {

template <class Thrown>
std::unique_ptr<CaughtException> Capture(const Thrown& thrown) {
  // The holder is made while the exception is being handled and outlives it.
  try {
    throw thrown;
  } catch (...) {
    return CaptureCurrentException();
  }
}

TEST(ExceptionCaptureTest, StandardExceptionComesBackAsItsText) {
  // Not a Windows::Error, so it falls to the std::exception capture, which keeps only the text.
  const std::unique_ptr<CaughtException> caught = Capture(std::bad_alloc());
  EXPECT_STREQ(caught->what(), "std::bad_alloc");
  try {
    caught->Rethrow();
  } catch (const CopiedStdException& e) {
    EXPECT_STREQ(e.what(), "std::bad_alloc");
    EXPECT_EQ(e.Message(), "std::bad_alloc");
  }
}

TEST(ExceptionCaptureTest, UnrecognisedExceptionsBecomeExceptionCannotBeCopied) {
  EXPECT_THROW(Capture(1)->Rethrow(), ExceptionCannotBeCopied);
  // A program exception whose type was never registered is still a std::exception: its text
  // survives.
  const std::unique_ptr<CaughtException> caught = Capture(capture_test::NeverRegistered());
  EXPECT_EQ(caught->Message(), "class capture_test::NeverRegistered");
  EXPECT_THROW(caught->Rethrow(), CopiedStdException);
  // No exception is being handled here, which gives the same holder as an unrecognised type.
  EXPECT_THROW(CaptureCurrentException()->Rethrow(), ExceptionCannotBeCopied);
}

TEST(ExceptionCaptureTest, RegisteredTypeIsRethrownAsItselfOnAnotherThread) {
  RegisterExceptionCaptureOf<capture_test::Registered>();
  std::unique_ptr<CaughtException> caught;
  {
    // The message lives only in the exception that is gone after the capture.
    std::string message = "kept message";
    caught = Capture(capture_test::Registered(message));
    // Overwrites the source text at its own length; a holder that still pointed into it would show
    // twelve '#' characters.
    message.assign(message.size(), '#');
  }
  std::string rethrownMessage;
  std::thread other([&] {
    // Caught inside the thread body, since an exception leaving it would end the process.
    try {
      caught->Rethrow();
    } catch (const capture_test::Registered& e) {
      rethrownMessage = e.Message().StdString();
    } catch (const std::exception& e) {
      rethrownMessage = std::string("wrong type: ") + e.what();
    }
  });
  // The join makes the string written by the other thread ready to read here.
  other.join();
  EXPECT_EQ(rethrownMessage, "kept message");
}

TEST(ExceptionCaptureTest, WindowsErrorIsCapturedWithItsCode) {
  // The capture of Windows::Error is tried before that of std::exception, which would have lost
  // the code.
  const std::unique_ptr<CaughtException> caught = Capture(Windows::Error(13));
  try {
    caught->Rethrow();
    FAIL() << "nothing thrown";
  } catch (const Windows::Error& e) {
    EXPECT_EQ(e.Code(), 13u);
    EXPECT_EQ(e.Message(), "Permission denied (errno 13)");
  }
}

TEST(ExceptionCaptureTest, RegisteringACaptureTwiceKeepsOneEntry) {
  RegisterExceptionCaptureOf<Foo>();
  // Taken after the first registration, because other tests may already have added entries.
  const std::size_t count = ExceptionCaptureCountForTest();
  RegisterExceptionCaptureOf<Foo>();
  // The same instantiation has the same address, so the duplicate search finds it.
  RegisterExceptionCapture(&CaptureExceptionOfType<Foo>);
  EXPECT_EQ(ExceptionCaptureCountForTest(), count);
  EXPECT_THROW(Capture(Foo())->Rethrow(), Foo);
}

TEST(ExceptionCaptureTest, HolderClassNameNamesItsTemplateArgument) {
  EXPECT_STREQ(ClassNameOf(typeid(CaughtExceptionOfType<Foo>)),
               "class CaughtExceptionOfType<class Foo>");
  EXPECT_STREQ(Foo().what(), "class Foo");
  EXPECT_EQ(Foo().Message(), "class Foo");
}

}  // namespace
