// Panic reports say where: a panic names the file, line and column of its call, and an
// uncaught exception the place where it left the program's code.
#include "framework/panic.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

namespace vantor::fw {
namespace {

[[noreturn]] [[gnu::noinline]] void panic_here() {
  // Line 17; the call's text starts at column 3.
  panic("boom at a known place");
}
constexpr unsigned kPanicLine = 17;

[[gnu::noinline]] void throw_here() {  // the throw is on line 22
  throw std::runtime_error("thrown at a known place");
}
constexpr unsigned kThrowLine = 22;

std::string file_name() { return std::string(__FILE__).substr(std::string(__FILE__).rfind('/') + 1); }

// The default hook prints "thread panicked at FILE:LINE:COLUMN:" and the message.
std::string report(unsigned line, const std::string& column, const std::string& message) {
  return "thread panicked at [^\n]*" + file_name() + ":" + std::to_string(line) + ":" + column + ":\n" + message;
}

TEST(PanicDeath, APanicGivesFileLineAndColumnOfItsCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Column 3 is where "panic" starts; compilers point at the name or its parenthesis.
  EXPECT_EXIT(panic_here(), ::testing::ExitedWithCode(101),
              report(kPanicLine, "([3-8])", "boom at a known place"));
}

// On a thread of its own: the test framework catches what a test's own thread throws.
TEST(PanicDeath, AnUncaughtExceptionGivesWhereItWasThrown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_terminate_handler();
        std::thread(throw_here).join();
      },
      ::testing::ExitedWithCode(101), report(kThrowLine, "0", "thrown at a known place"));
}

TEST(PanicDeath, AThrowOfSomethingElseHasNoMessageButItsPlace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_terminate_handler();
        std::thread([] { throw 5; }).join();
      },
      ::testing::ExitedWithCode(101), "thread panicked at [^\n]*" + file_name() + ":[0-9]+:0:\n\\(no message\\)");
}

}  // namespace
}  // namespace vantor::fw
