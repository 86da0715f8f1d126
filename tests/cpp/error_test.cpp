/*
 * Pins down what an Error reports once built: its kind, its display text and the fields it was
 * made from. A table runs the factories whose wording is fixed, while the Io kind has its own test
 * because its text comes from the system's error category. The last tests check that an error
 * keeps its own strings after the caller's string is cleared and after a move and a read from
 * another thread.
 */
#include "cdp/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace tamberlind::cdp {
namespace {

TEST(ErrorTest, DisplayTextsOfEveryKind) {
  struct Case {
    Error error;
    ErrorKind kind;
    // The full expected text, prefix included: Launch with "boom" would have to read "failed to
    // launch chrome: boom", while Json and Other show their message bare.
    const char* text;
  };
  Case cases[] = {
      {Error::chrome_not_found(), ErrorKind::ChromeNotFound,
       "chrome executable not found; set TAMBERLIND_CHROMIUM, CHROME, or CHROMIUM"},
      {Error::launch("No such file or directory"), ErrorKind::Launch,
       "failed to launch chrome: No such file or directory"},
      {Error::devtools("connection closed"), ErrorKind::DevTools,
       "devtools websocket: connection closed"},
      {Error::cdp("Page.navigate", "Cannot navigate to invalid URL"), ErrorKind::Cdp,
       "cdp command Page.navigate failed: Cannot navigate to invalid URL"},
      {timeout("attachToTarget", 10000), ErrorKind::Timeout,
       "timed out waiting for attachToTarget after 10000ms"},
      {Error::browser_exited(4242), ErrorKind::BrowserExited, "browser process exited (pid 4242)"},
      {Error::target_crashed("render process gone"), ErrorKind::TargetCrashed,
       "target crashed: render process gone"},
      {Error::session_gone("ABC123"), ErrorKind::SessionGone, "session ABC123 is gone"},
      {Error::evaluate_threw("Error: boom"), ErrorKind::EvaluateThrew,
       "evaluate threw: Error: boom"},
      {Error::not_actionable("text=Save", "not visible"), ErrorKind::NotActionable,
       "element text=Save not actionable: not visible"},
      {Error::json("[json.exception.parse_error.101] parse error"), ErrorKind::Json,
       "[json.exception.parse_error.101] parse error"},
      {Error::other("no browserContextId in answer"), ErrorKind::Other,
       "no browserContextId in answer"},
  };
  for (const auto& c : cases) {
    // The text labels the failing row, and EXPECT rather than ASSERT lets the remaining rows still
    // run.
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(ErrorTest, TimeoutKeepsItsFields) {
  std::string subject = "Target.setAutoAttach";
  Error e = timeout(subject, 5000);
  subject.clear();  // the error owns a copy
  EXPECT_EQ(e.text(), "Target.setAutoAttach");
  EXPECT_EQ(e.number(), 5000u);
  EXPECT_EQ(e.to_string(), "timed out waiting for Target.setAutoAttach after 5000ms");
}

TEST(ErrorTest, IoShowsTheSystemMessageUnchanged) {
  Error e = Error::io(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(e.kind(), ErrorKind::Io);
  // No prefix is added, unlike Launch, which puts "failed to launch chrome: " before the same
  // words.
  EXPECT_EQ(e.to_string(), "No such file or directory");
  EXPECT_EQ(e.io_code().value(), ENOENT);
}

TEST(ErrorTest, MovesAcrossThreadsWithItsStrings) {
  Error e = Error::cdp("Runtime.evaluate", "boom");
  Error moved = std::move(e);
  std::string seen;
  // The join must finish before seen is compared, since the lambda writes it by reference;
  // destroying the temporary thread unjoined would call std::terminate.
  std::thread([&] { seen = moved.to_string(); }).join();
  EXPECT_EQ(seen, "cdp command Runtime.evaluate failed: boom");
}

}  // namespace
}  // namespace tamberlind::cdp
