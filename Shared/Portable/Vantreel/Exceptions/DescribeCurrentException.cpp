/*
 * Rethrows the exception being handled so that the order of the catch clauses picks its text.
 */
#include "Shared/Portable/Vantreel/Exceptions/DescribeCurrentException.h"

#include <exception>

#include "Shared/Portable/Vantreel/Text/DebuggableException.h"

CopiedUString<UTF8> DescribeCurrentException() {
  const std::exception_ptr current = std::current_exception();
  try {
    // std::rethrow_exception must not get a null pointer; with nothing being handled, control
    // falls through to the fixed text.
    if (current) {
      std::rethrow_exception(current);
    }
  } catch (const DebuggableException& e) {
    // Must stay ahead of the std::exception clause, which matches these too.
    return CopiedUString<UTF8>(e.Message());
  } catch (const std::exception& e) {
    return CopiedUString<UTF8>(UText<UTF8>(e.what()));
  } catch (...) {
    // Neither a program nor a standard exception: nothing to describe.
  }
  return CopiedUString<UTF8>("No diagnostic message available");
}
