#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "Shared/Portable/Vantreel/HTTP/Server/Errors.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPClientWriter.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPPlugInInterface.h"
#include "Shared/Portable/Vantreel/HTTP/Server/HTTPServerConfiguration.h"
#include "Shared/Portable/Vantreel/HTTP/Server/WriteHandlerResponseHead.h"
#include "tests/fakes/HTTP/ServerTestSupport.h"

namespace {

struct HTTPClientWriterTest : ::testing::Test, LoopbackRequestFixture {

  std::unique_ptr<HTTPPlugInInterface> Interface(std::string_view bytes) {
    return std::make_unique<HTTPPlugInInterface>(requests.Request(client, bytes), stopped,
                                                 configuration);
  }
};

// A handler that reads the body and writes a whole answer itself: the body comes in pieces until
// it ends, then reads say so; the answer reaches the client, and the connection then closes.
TEST_F(HTTPClientWriterTest, ReadsTheBodyAndWritesAWholeAnswer) {
  auto interface = Interface("POST /x HTTP/1.1\r\nHost: relay\r\nContent-Length: 6\r\n\r\nabc");
  HTTPClientWriter writer(*interface);
  std::string body;
  char buffer[2];
  std::size_t count = 0;
  while (writer.ReadSome(buffer, buffer + sizeof buffer, count)) {
    ASSERT_GT(count, 0u);
    body.append(buffer, count);
    if (body.size() == 3) {
      client.Send("defGET /");
    }
  }
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(body, "abcdef");
  EXPECT_TRUE(WriteTextPlainResponse(writer, "answer", 200));
  interface.reset();
  const ClientAnswer answer = client.ReadAnswer();
  EXPECT_EQ(answer.body, "answer");
  EXPECT_TRUE(client.IsClosedByServer());
}

// The server's stop passes through; a client that gives nothing in time is a false result.
TEST_F(HTTPClientWriterTest, TheStopPassesThroughAndOtherFailuresAreResults) {
  SteppingClock clock;
  auto interface = Interface("POST /x HTTP/1.1\r\nHost: relay\r\nContent-Length: 6\r\n\r\n");
  interface->SetTimeout(100'000);
  HTTPClientWriter writer(*interface);
  char buffer[8];
  std::size_t count = 99;
  EXPECT_FALSE(writer.ReadSome(buffer, buffer + sizeof buffer, count));
  EXPECT_EQ(count, 0u);

  stopped = true;
  EXPECT_THROW(writer.ReadSome(buffer, buffer + sizeof buffer, count), HTTPPlugInAbortException);
  EXPECT_THROW(writer.WriteAll(ConstByteRange("x")), HTTPPlugInAbortException);
  EXPECT_THROW(writer.CheckForStop(), HTTPPlugInAbortException);
}

}  // namespace
