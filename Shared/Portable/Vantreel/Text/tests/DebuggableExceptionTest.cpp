/*
 * Checks what exceptions report about themselves. Classes without a message of their own answer
 * with their class name, spelled with "class" before class types, also inside template arguments;
 * ExceptionPL classes answer with their text. what() is derived from Message() and must come out
 * as valid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>

#include "Shared/Portable/Vantreel/Text/DebuggableException.h"
#include "Shared/Portable/Vantreel/Text/ExceptionPL.h"
#include "Shared/Portable/Vantreel/Text/FormatText.h"
#include "Shared/Portable/Vantreel/Text/NonDumpableException.h"

// These classes stand outside the unnamed namespace because their qualified names are the expected
// texts.
class Foo : public DebuggableException {};
namespace N {
class Bar : public DebuggableException {};
}  // namespace N
template <class T>
class Wrapper : public DebuggableException {};
template <int I>
class Sized : public DebuggableException {};
class EmptyMessage : public ExceptionPL {
 public:
  // An empty message counts as none, so the class name is reported instead.
  EmptyMessage() : ExceptionPL(UText<UTF8>()) {}
};
class ParameterNotFound : public NonDumpableExceptionPL {
 public:
  explicit ParameterNotFound(UText<UTF8> name)
      : NonDumpableExceptionPL(FormatText("Parameter \"{param}\" not found.", name)) {}
};
class Overridden : public ExceptionPL {
 public:
  Overridden() : ExceptionPL("stored") {}
  // The text holds a valid two-byte é and then a stray 0xFF; what() must keep the first and
  // replace only the second with U+FFFD.
  UText<UTF8> Message() const override { return "overridden \xC3\xA9\xFF"; }
};

namespace {

TEST(DebuggableExceptionTest, DatalessClassesReportTheirClassName) {
  struct Case {
    const DebuggableException& exception;
    const char* name;
  };
  // The references bind to temporaries, which live as long as this array because it is initialized
  // with braces.
  const Case cases[] = {
      {Foo(), "class Foo"},
      {N::Bar(), "class N::Bar"},
      {Wrapper<Foo>(), "class Wrapper<class Foo>"},
      {Wrapper<N::Bar>(), "class Wrapper<class N::Bar>"},
      {Wrapper<Wrapper<Foo>>(), "class Wrapper<class Wrapper<class Foo> >"},
      {Wrapper<int>(), "class Wrapper<int>"},
      {Sized<3>(), "class Sized<3>"},
      {EmptyMessage(), "class EmptyMessage"},
      {NonDumpableDebuggableException(), "class NonDumpableDebuggableException"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(c.exception.what(), c.name);
    EXPECT_EQ(c.exception.Message(), c.name);
    // The same pointer every time: the text lives as long as the process.
    EXPECT_EQ(c.exception.what(), c.exception.what());
  }
  EXPECT_STREQ(ClassNameOf(typeid(Wrapper<std::exception>)), "class Wrapper<class std::exception>");
}

TEST(DebuggableExceptionTest, ExceptionPLCarriesItsMessage) {
  const ParameterNotFound error("port");
  EXPECT_EQ(error.Message(), "Parameter \"port\" not found.");
  EXPECT_STREQ(error.what(), "Parameter \"port\" not found.");
  const ParameterNotFound copy = error;
  EXPECT_EQ(copy.Message(), error.Message());
  // Going through std::exception makes the cast search the object's runtime type, as a handler
  // that caught only the base would have to.
  EXPECT_NE(dynamic_cast<const NonDumpableException*>(static_cast<const std::exception*>(&error)),
            nullptr);
  const Foo foo;
  EXPECT_EQ(dynamic_cast<const NonDumpableException*>(static_cast<const std::exception*>(&foo)),
            nullptr);

  // what() follows an overridden Message() and repairs bytes that are not UTF-8.
  EXPECT_STREQ(Overridden().what(), "overridden \xC3\xA9\xEF\xBF\xBD");
  EXPECT_STREQ(ExceptionPL("narrow\xFF").what(), "narrow\xEF\xBF\xBD");
}

}  // namespace
