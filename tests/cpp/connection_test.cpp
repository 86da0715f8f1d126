// The pipe connection against a scripted peer on real pipes.
#include "cdp/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <asio/use_future.hpp>

#include <future>
#include <thread>

#include "runtime/log.hpp"
#include "scripted_peer.hpp"

namespace tamberlind::cdp {
namespace {

using namespace std::chrono_literals;
using runtime::CaptureSink;
using testing::ScriptedPeer;

// Default time limit of start_call. A reply that never comes ends the call with a timeout error
// after ten seconds, so a broken connection fails its test instead of hanging it in get().
constexpr Duration kLong = 10s;

// Runs the call on a strand of its own and returns at once, which leaves the test's thread free to
// play the peer: start the call, read the command, send the answer, then get() the result. Calling
// get() before the answer is sent blocks until the timeout. `conn` is held by reference, so the
// connection must outlive the future.
std::future<Result<Json>> start_call(Connection& conn, std::string method,
                                     Json params = Json::object(),
                                     std::optional<std::string> session = std::nullopt,
                                     Duration timeout = kLong) {
  return asio::co_spawn(
      runtime::new_strand(),
      conn.call(std::move(method), std::move(params), std::move(session), timeout),
      asio::use_future);
}

// The next event of `events`, or nothing if none arrives in time.
std::optional<CdpEvent> next_event(EventStream& events, Duration wait = 5s) {
  // The lambda captures nothing and takes its inputs as parameters, because a coroutine keeps its
  // parameters in its own frame, while captures stay in the lambda object.
  return runtime::block_on(
      [](EventStream& ev, Duration w) -> runtime::Task<std::optional<CdpEvent>> {
        // Two layers come back: the outer one is empty on timeout, the inner one when the stream
        // has ended. Both reach the caller as nothing, so a test that must tell them apart awaits
        // recv() itself.
        auto got = co_await runtime::with_timeout(ev.recv(), w);
        if (!got) co_return std::nullopt;
        co_return std::move(*got);
      }(events, wait));
}

// at() throws when the command has no `id`, so a malformed command fails the test here instead of
// producing a reply that matches no call.
std::uint64_t id_of(const std::string& command) {
  return Json::parse(command).at("id");
}

// `body` is spliced in as bare members, without braces of its own: for command 1, `"result":{}`
// becomes `{"id":1,"result":{}}`. Nothing checks it, so a test can also send members that make no
// proper response.
std::string reply_to(const std::string& command, const std::string& body) {
  return "{\"id\":" + std::to_string(id_of(command)) + "," + body + "}";
}

TEST(ConnectionTest, CommandsAreNumberedFromOneAndWrittenExactly) {
  ScriptedPeer peer;
  // The peer reads NUL-separated texts: each must be exactly the compact JSON, keys in byte
  // order, `sessionId` present only when a session was given.
  auto first = start_call(peer.connection(), "Browser.getVersion");
  // Reading the first command before starting the second call fixes the numbering. Each call runs
  // on its own strand, so two started back to back could take their ids in either order.
  auto c1 = peer.read_command();
  auto second = start_call(peer.connection(), "Runtime.evaluate",
                           Json{{"expression", "1+1"}, {"awaitPromise", true}}, "SESSION-1");
  auto c2 = peer.read_command();
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(*c1, R"({"id":1,"method":"Browser.getVersion","params":{}})");
  EXPECT_EQ(
      *c2,
      R"({"id":2,"method":"Runtime.evaluate","params":{"awaitPromise":true,"expression":"1+1"},"sessionId":"SESSION-1"})");
  // Answered in reverse, so the results only come out right if replies are matched by id and not
  // by order of arrival.
  peer.send(R"({"id":2,"result":{"v":2}})");
  peer.send(R"({"id":1,"result":{"v":1}})");
  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1, (Json{{"v", 1}}));
  EXPECT_EQ(*r2, (Json{{"v", 2}}));
}

TEST(ConnectionTest, ResponsesMapToResultsAndErrors) {
  struct Case {
    // Members of the response beside `id`, in the form reply_to expects.
    const char* body;
    const char* error;  // nullptr: success
    // Compared only when `error` is null; failing cases leave it empty.
    Json result;
  };
  // Beyond plain success and failure, the table fixes the fallbacks: an error whose message is
  // absent or not a string reads as "cdp error", and an error wins over a result in the same
  // response.
  const Case cases[] = {
      {R"("result":{"a":[1,2]})", nullptr, Json{{"a", {1, 2}}}},
      {R"("other":1)", nullptr, Json()},  // no result reads as null
      {R"("error":{"code":-32000,"message":"No target with given id"})",
       "cdp command M failed: No target with given id", Json()},
      {R"("error":{"code":-32601})", "cdp command M failed: cdp error", Json()},
      {R"("error":{"message":7})", "cdp command M failed: cdp error", Json()},
      {R"("error":{"message":"both"},"result":{})", "cdp command M failed: both", Json()},
  };
  ScriptedPeer peer;
  for (const auto& c : cases) {
    // All cases share one connection, so an error response must leave it fit for the next call.
    auto call = start_call(peer.connection(), "M");
    auto cmd = peer.read_command();
    ASSERT_TRUE(cmd);
    peer.send(reply_to(*cmd, c.body));
    auto r = call.get();
    if (c.error) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().kind(), ErrorKind::Cdp);
      EXPECT_EQ(r.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(r) << c.body << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.result) << c.body;
    }
  }
}

TEST(ConnectionTest, TimeoutRemovesTheCallAndALateReplyIsDroppedQuietly) {
  // The last check wants no captured records at all, so the capture is set to Info; at Debug,
  // routine records would count against it.
  CaptureSink logs(runtime::Level::Info);
  ScriptedPeer peer;
  auto call =
      start_call(peer.connection(), "Target.setAutoAttach", Json::object(), std::nullopt, 50ms);
  // The command is read while the call is pending, since its id is needed to build the reply after
  // the call has expired.
  auto cmd = peer.read_command();
  ASSERT_TRUE(cmd);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
  EXPECT_EQ(r.error().to_string(), "timed out waiting for Target.setAutoAttach after 50ms");

  peer.send(reply_to(*cmd, R"("result":{})"));
  // The connection is still in order, and the late reply logged nothing.
  auto next = start_call(peer.connection(), "Browser.getVersion");
  auto cmd2 = peer.read_command();
  ASSERT_TRUE(cmd2);
  peer.send(reply_to(*cmd2, R"("result":{"ok":true})"));
  ASSERT_TRUE(next.get());
  // Not a race: the late reply went down the same pipe before the second one, so it has been
  // handled by the time the second call returns.
  EXPECT_TRUE(logs.records().empty());
}

TEST(ConnectionTest, TimeoutPastTheClockMeansNoLimit) {
  ScriptedPeer peer;
  // The largest duration added to the current time would overflow, and a wrapped deadline would
  // lie in the past and expire at once.
  auto call = start_call(peer.connection(), "Slow", Json::object(), std::nullopt, Duration::max());
  auto cmd = peer.read_command();
  ASSERT_TRUE(cmd);
  // Still pending after 100 ms, which rules out a deadline that had already passed when the call
  // began.
  EXPECT_EQ(call.wait_for(100ms), std::future_status::timeout);
  peer.send(reply_to(*cmd, R"("result":{"late":true})"));
  auto r = call.get();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["late"], true);
}

TEST(ConnectionTest, BadMessagesAreLoggedAndSkipped) {
  CaptureSink logs;
  ScriptedPeer peer;
  auto events = peer.connection().subscribe_unbounded();
  // A lone NUL, texts that are not messages, and bytes that are not UTF-8, each followed by a
  // good event that must still arrive.
  peer.write_raw(std::string_view("\0", 1));
  peer.send("[1,2]");
  peer.send(R"({"id":"seven"})");
  peer.send(R"({"method":5})");
  // The length is given because the text ends in a NUL that must be sent as the separator. Of the
  // 16 bytes, 0xff is at index 12, the position the logged error must name.
  peer.write_raw(std::string_view("{\"method\":\"A\xff\"}\0", 16));
  peer.send(R"({"method":"Page.loadEventFired","params":{"t":1}})");
  // The good event comes last on the pipe, so once it arrives the bad texts before it have been
  // dealt with and their log records can be counted.
  auto ev = next_event(events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->method, "Page.loadEventFired");
  EXPECT_EQ(ev->params, (Json{{"t", 1}}));
  EXPECT_FALSE(ev->session);

  auto dispatch_faults = logs.with_message("cdp dispatch");
  // Four faults: the empty text before the lone NUL, the array, the id that is a string and the
  // method that is a number. The text that is not UTF-8 is logged under a message of its own.
  ASSERT_EQ(dispatch_faults.size(), 4u);
  for (const auto& r : dispatch_faults) {
    EXPECT_EQ(r.level, runtime::Level::Warn);
    EXPECT_EQ(r.target, "tamberlind_cdp::connection");
    EXPECT_FALSE(r.field("error").empty());
  }
  // The first fault is the empty text, which is not JSON at all; the other three parse but have
  // the wrong shape.
  EXPECT_NE(dispatch_faults[0].field("error").find("parse error"), std::string::npos);
  auto utf8 = logs.with_message("cdp pipe: invalid utf-8");
  ASSERT_EQ(utf8.size(), 1u);
  EXPECT_EQ(utf8[0].field("error"), "invalid utf-8 sequence of 1 bytes from index 12");
  EXPECT_FALSE(peer.connection().is_dead());
}

TEST(ConnectionTest, LoneSurrogatesReadAsReplacementCharacters) {
  // Chromium escapes half of a surrogate pair as it stands; the answer and the event holding
  // one must still arrive, with U+FFFD in its place.
  CaptureSink logs;
  ScriptedPeer peer;
  auto events = peer.connection().subscribe_unbounded();
  auto call = start_call(peer.connection(), "Runtime.evaluate");
  auto cmd = peer.read_command();
  ASSERT_TRUE(cmd);
  peer.send(reply_to(*cmd, R"("result":{"result":{"type":"string","value":"\ud83d"}})"));
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)["result"]["value"], "\xef\xbf\xbd");

  peer.send(R"({"method":"Runtime.consoleAPICalled","params":{"text":"a\ude00b\ud83d\ude00"}})");
  auto ev = next_event(events);
  ASSERT_TRUE(ev);
  // The lone low half becomes U+FFFD (ef bf bd) while the pair after `b` is decoded to one
  // character (f0 9f 98 80). The literal is split before `b` because `b` is a hex digit and would
  // be read as part of `\xbd`.
  EXPECT_EQ(ev->params["text"],
            "a\xef\xbf\xbd"
            "b\xf0\x9f\x98\x80");
  EXPECT_TRUE(logs.with_message("cdp dispatch").empty());
}

TEST(ConnectionTest, EventsReachEverySubscriberInWireOrder) {
  CaptureSink logs;
  ScriptedPeer peer;
  auto a = peer.connection().subscribe_unbounded();
  auto b = peer.connection().subscribe_unbounded();
  { auto dropped = peer.connection().subscribe_unbounded(); }
  for (int i = 0; i < 50; ++i) {
    peer.send(R"({"method":"E","params":{"n":)" + std::to_string(i) + R"(},"sessionId":"S"})");
  }
  // The first stream is drained completely before the second is touched, so each must hold its own
  // backlog of events.
  for (auto* stream : {&a, &b}) {
    for (int i = 0; i < 50; ++i) {
      auto ev = next_event(*stream);
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->params["n"], i);
      EXPECT_EQ(ev->session, "S");
    }
  }
  auto logged = logs.with_message("cdp event");
  // One record for each event, not for each delivery: two live subscribers still give 50 and not
  // 100.
  ASSERT_EQ(logged.size(), 50u);
  EXPECT_EQ(logged[0].level, runtime::Level::Debug);
  EXPECT_EQ(logged[0].field("method"), "E");
  EXPECT_EQ(logged[0].field("session"), "S");
}

TEST(ConnectionTest, ADroppedSubscriberIsRemovedWhileOthersKeepReceiving) {
  ScriptedPeer peer;
  auto kept = peer.connection().subscribe_unbounded();
  // Held in an optional so that reset() can end this subscription in the middle of the test.
  std::optional<EventStream> leaving(peer.connection().subscribe_unbounded());
  peer.send(R"({"method":"First"})");
  // Receiving the first event shows the subscription was working before it is dropped.
  ASSERT_EQ(next_event(*leaving)->method, "First");
  leaving.reset();
  peer.send(R"({"method":"Second"})");
  peer.send(R"({"method":"Third"})");
  EXPECT_EQ(next_event(kept)->method, "First");
  EXPECT_EQ(next_event(kept)->method, "Second");
  EXPECT_EQ(next_event(kept)->method, "Third");
}

TEST(ConnectionTest, ASessionSubscriberGetsItsSessionsAndTheBrowsersEventsOnly) {
  ScriptedPeer peer;
  auto all = peer.connection().subscribe_unbounded();
  auto mine = peer.connection().subscribe_session("S1");
  peer.send(R"({"method":"Other","sessionId":"S2"})");
  peer.send(R"({"method":"Mine","sessionId":"S1"})");
  peer.send(R"({"method":"Browser"})");
  // Draining the unfiltered stream first shows that all three events were dispatched, including
  // the one the session's stream must not get.
  for (const char* method : {"Other", "Mine", "Browser"}) {
    EXPECT_EQ(next_event(all)->method, method);
  }
  EXPECT_EQ(next_event(mine)->method, "Mine");
  EXPECT_EQ(next_event(mine)->method, "Browser");
  EXPECT_FALSE(mine.try_recv());
  peer.close_responses();
  // The closing event carries no session, so it passes the filter as browser events do.
  EXPECT_EQ(next_event(mine)->method, "Tamberlind.disconnected");
}

// Notes the methods it sees; read from the test's thread.
struct Recorder final : EventObserver {
  // Called from the connection's side while the test reads the list, hence the lock.
  void observe(const CdpEvent& event) override {
    std::lock_guard lock(mutex);
    seen.push_back(event.method);
  }
  // Returns a copy made under the lock, so the caller can inspect it while more events arrive.
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // Guards `seen`.
  std::mutex mutex;
  std::vector<std::string> seen;
};

TEST(ConnectionTest, ObserversHaveSeenAnEventBeforeAnAnswerSentAfterItArrives) {
  ScriptedPeer peer;
  auto recorder = std::make_shared<Recorder>();
  auto gone = std::make_shared<Recorder>();
  peer.connection().observe(recorder);
  peer.connection().observe(gone);
  gone.reset();  // dropped on the next event, never called
  // Nobody subscribes: observers see events all the same.
  for (int i = 0; i < 20; ++i) {
    auto call = start_call(peer.connection(), "M");
    auto cmd = peer.read_command();
    ASSERT_TRUE(cmd);
    const std::string method = "E" + std::to_string(i);
    // The event is written before the answer on the same pipe; this order is what the check after
    // get() relies on.
    peer.send(R"({"method":")" + method + R"(","sessionId":"S"})");
    peer.send(reply_to(*cmd, R"("result":{})"));
    ASSERT_TRUE(call.get());
    // No waiting: the answer came after the event, so the observer has it already.
    auto seen = recorder->methods();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(seen.back(), method);
  }
}

TEST(ConnectionTest, LargeAndFragmentedMessagesArriveWhole) {
  ScriptedPeer peer;
  auto events = peer.connection().subscribe_unbounded();
  const std::string big(100'000, 'x');
  const std::string text = R"({"method":"Big","params":{"data":")" + big + "\"}}";
  // Dribble it in pieces smaller than one read, pausing so each lands in its own read.
  std::string framed = text + '\0';
  // The framed text is 100,038 bytes: 34 bytes before the data, 100,000 of data, three closing
  // characters and the NUL. That makes 33 pieces of 3000 and a last one of 1038, which substr cuts
  // to what is left.
  for (std::size_t off = 0; off < framed.size(); off += 3000) {
    peer.write_raw(std::string_view(framed).substr(off, 3000));
    // Pauses only after the pieces at offsets 0, 30000, 60000 and 90000; the pieces between them
    // follow at once and may be read together.
    if (off % 30000 == 0) std::this_thread::sleep_for(1ms);
  }
  // And two messages in one write.
  peer.write_raw(std::string_view("{\"method\":\"A\"}\0{\"method\":\"B\"}\0", 30));
  auto ev = next_event(events);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->method, "Big");
  EXPECT_EQ(ev->params["data"].get<std::string>().size(), big.size());
  EXPECT_EQ(next_event(events)->method, "A");
  EXPECT_EQ(next_event(events)->method, "B");

  // A large command goes out whole too.
  auto call = start_call(peer.connection(), "Big.out", Json{{"data", big}});
  auto cmd = peer.read_command();
  ASSERT_TRUE(cmd);
  // At over 100,000 bytes the command exceeds the usual 64 KiB of a Linux pipe, so it cannot go
  // out in one go: the writer has to carry on from a partial write while the peer drains the pipe.
  EXPECT_EQ(Json::parse(*cmd)["params"]["data"].get<std::string>().size(), big.size());
  peer.send(reply_to(*cmd, R"("result":{})"));
  EXPECT_TRUE(call.get());
}

TEST(ConnectionTest, PeerExitFailsCallsAndAnnouncesTheEndLast) {
  ScriptedPeer peer;
  auto a = peer.connection().subscribe_unbounded();
  auto b = peer.connection().subscribe_unbounded();
  auto observer = std::make_shared<Recorder>();
  peer.connection().observe(observer);
  auto in_flight = start_call(peer.connection(), "One");
  auto in_flight2 = start_call(peer.connection(), "Two", Json::object(), "S");
  // Both commands must have been read before the pipe closes. Otherwise a call might start only
  // after the end and be refused, instead of failing while in flight.
  ASSERT_TRUE(peer.read_command());
  ASSERT_TRUE(peer.read_command());
  peer.send(R"({"method":"Before"})");
  // A final message cut off by end of file is still handled.
  peer.write_raw(R"({"method":"Unterminated"})");
  peer.close_responses();

  for (auto* call : {&in_flight, &in_flight2}) {
    auto r = call->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::DevTools);
    EXPECT_EQ(r.error().to_string(), "devtools websocket: connection closed");
  }
  for (auto* stream : {&a, &b}) {
    EXPECT_EQ(next_event(*stream)->method, "Before");
    EXPECT_EQ(next_event(*stream)->method, "Unterminated");
    auto last = next_event(*stream);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->method, "Tamberlind.disconnected");
    EXPECT_EQ(last->params, Json::object());
    EXPECT_FALSE(last->session);
    // Nothing follows it: the stream ends.
    EXPECT_FALSE(runtime::block_on(stream->recv()));
  }
  // Observers learn of the end too.
  EXPECT_EQ(observer->methods(),
            (std::vector<std::string>{"Before", "Unterminated", "Tamberlind.disconnected"}));
  EXPECT_TRUE(peer.connection().is_dead());
  auto later = start_call(peer.connection(), "Three");
  // One second is far below the call's ten-second limit, so being ready by then means it was
  // refused and did not time out.
  ASSERT_EQ(later.wait_for(1s), std::future_status::ready);
  auto r = later.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "devtools websocket: connection closed");
  // A subscriber that comes after the end still learns of it.
  auto late = peer.connection().subscribe_unbounded();
  EXPECT_EQ(next_event(late)->method, "Tamberlind.disconnected");
  auto late_observer = std::make_shared<Recorder>();
  peer.connection().observe(late_observer);
  // Checked with no wait, so observe() must have delivered the closing event by the time it
  // returns.
  EXPECT_EQ(late_observer->methods(), (std::vector<std::string>{"Tamberlind.disconnected"}));
}

TEST(ConnectionTest, MarkDeadFailsLaterCallsWithoutSendingThem) {
  ScriptedPeer peer;
  peer.connection().mark_dead();
  EXPECT_TRUE(peer.connection().is_dead());
  auto r = start_call(peer.connection(), "Never").get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "devtools websocket: connection closed");
  // The pipes are still open here, so a command that had been written would be read; nothing
  // within 100 ms shows none was.
  EXPECT_FALSE(peer.read_command(100ms));
}

TEST(ConnectionTest, AFailedWriterMakesLaterCallsFailWithWriterGone) {
  ScriptedPeer peer;
  peer.close_commands();
  // The first write fails (the reader of the command pipe is gone); calls made after the writer
  // ended fail at once. The connection itself is not dead: the response pipe is still open.
  auto first = start_call(peer.connection(), "Lost", Json::object(), std::nullopt, 200ms);
  // Only failure is checked, not its text, and the short limit covers a call left without an
  // answer. Waiting for it also puts the next call after the failed write.
  EXPECT_FALSE(first.get());
  auto r = start_call(peer.connection(), "After").get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "devtools websocket: writer gone");
  EXPECT_FALSE(peer.connection().is_dead());
}

TEST(ConnectionTest, FromPipesRejectsABadDescriptorAndClosesTheOther) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Both descriptors belong to from_pipes as soon as it is called, even when it fails, so the test
  // may close only the other end of the pipe. Closing this one again could hit an unrelated
  // descriptor that has reused its number.
  auto conn = Connection::from_pipes(-1, fds[0]);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), ErrorKind::Io);
  EXPECT_EQ(conn.error().to_string(), "Bad file descriptor");
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // the read end was closed with it
  ::close(fds[1]);
}

TEST(Utf8Test, FaultsAreFoundAndDescribed) {
  struct Case {
    std::string bytes;
    // Nothing means the bytes are valid.
    std::optional<std::string> fault;
  };
  // The count covers the bytes that could still begin a character. In `e2 82 x` the first two fit
  // and `x` breaks them, giving 2; in `ed a0` the second byte is already out of range, giving 1.
  // The same `e2 82` at the end of the text is called incomplete, since more bytes could have
  // finished it.
  const Case cases[] = {
      {"plain ascii, longer than eight bytes", std::nullopt},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong
      {"x\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},  // surrogate
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"0123456789\xe2\x82", "incomplete utf-8 byte sequence from index 10"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.fault) << c.bytes;
}

TEST(SurrogateTest, OnlyLoneHalvesAreReplaced) {
  struct Case {
    std::string text;
    std::optional<std::string> repaired;  // nothing: left as it is
  };
  const Case cases[] = {
      {R"({"a":"plain"})", std::nullopt},
      {R"({"a":"\ud83d\ude00 \u00e9 \\ud83d \" \\"})", std::nullopt},  // pair, BMP, escaped
      {R"(["\ud83d"])", R"(["\ufffd"])"},                              // high alone
      {R"(["\uDE00x"])", R"(["\ufffdx"])"},                            // low alone
      {R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},      // high, then a pair
      {R"(["\ude00\ud83d"])", R"(["\ufffd\ufffd"])"},                  // reversed pair
      {R"(["\\\ud83d"])", R"(["\\\ufffd"])"},                          // after `\\`
      {R"(["\ud83d\n"])", R"(["\ufffd\n"])"},
      {R"(["\ud8)", std::nullopt},  // cut short: the reader reports it
      {"\\", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_lone_surrogates(c.text), c.repaired) << c.text;
}

}  // namespace
}  // namespace tamberlind::cdp
