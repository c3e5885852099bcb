// The reuse decision as a table: the facts of one exchange in, keep, close or linger out.

#include "server/reuse_decision.h"

#include <gtest/gtest.h>

#include <string>

namespace sitesrv::server {
namespace {

// Runs decideReuse over a table of exchanges and checks keepAliveGranted separately. Each row
// names only the facts that differ from the defaults, so the empty first row stands for a plain
// HTTP/1.1 exchange, which is kept. The table feeds a parameterized suite whose single test body
// runs once for each row, under that row's name. Rows share no state, so their order carries no
// meaning.
struct ReuseCase {
  const char* name;
  ReuseFacts facts;
  Reuse expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReuseCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ReuseCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr BodyState kUnread = BodyState::kUnread;

// Rows that combine facts pin down which one wins. An over-allowance body lingers even after a
// failed write, but a failed handler or a kMissingColon refusal turns the same body state into a
// plain close. Designated initializers must keep the order in which ReuseFacts declares its
// fields.
const ReuseCase kCases[] = {
    {"Http11", {}, Reuse::kKeep},
    {"Http11BodyNotDealtWithYet", {.body = kUnread}, Reuse::kKeep},
    {"Http11AsksClose", {.closeAsked = true}, Reuse::kClose},
    {"Http10", {.http10 = true, .closeAsked = true}, Reuse::kClose},
    {"Http10KeepAliveWithLength",
     {.http10 = true, .keepAliveAsked = true, .selfDelimited = true},
     Reuse::kKeep},
    {"Http10KeepAliveWithoutLength", {.http10 = true, .keepAliveAsked = true}, Reuse::kClose},
    // "keep-alive, close": the response is self-delimited and says keep-alive, so it is kept.
    {"Http10KeepAliveAndClose",
     {.http10 = true, .keepAliveAsked = true, .closeAsked = true, .selfDelimited = true},
     Reuse::kKeep},
    {"Http11KeepAliveAndClose",
     {.keepAliveAsked = true, .closeAsked = true, .selfDelimited = true},
     Reuse::kClose},
    {"HandlerAsksClose", {.handlerAsksClose = true}, Reuse::kClose},
    {"BodyDelimitedByTheClose", {.delimitedByClose = true}, Reuse::kClose},
    {"ContinueBodyUnfinished", {.continueUnfinished = true}, Reuse::kClose},
    {"DeclaredLengthUnmet", {.lengthUnmet = true}, Reuse::kClose},
    {"WriteFailed", {.writeFailed = true}, Reuse::kClose},
    {"BodyLeftUnreadOnAClosingRequest",
     {.closeAsked = true, .body = BodyState::kLeftUnread},
     Reuse::kClose},
    {"BodyEndedEarly", {.body = BodyState::kClientGone}, Reuse::kClose},
    {"BodyOverTheAllowance", {.body = BodyState::kOverAllowance}, Reuse::kLinger},
    {"BodyAbandonedAfterTheResponse", {.body = BodyState::kAbandoned}, Reuse::kLinger},
    {"BodyMalformed", {.body = BodyState::kMalformed}, Reuse::kLinger},
    {"BodyNeverAskedFor",
     {.handlerAsksClose = true, .body = BodyState::kUnsolicited},
     Reuse::kLinger},
    {"BodyOverTheAllowanceAfterAFailedWrite",
     {.body = BodyState::kOverAllowance, .writeFailed = true},
     Reuse::kLinger},
    {"HandlerFailed", {.body = BodyState::kOverAllowance, .handlerFailed = true}, Reuse::kClose},
    {"HeadTooLarge", {.refusal = Refusal::kHeadTooLarge}, Reuse::kLinger},
    {"BadRequest",
     {.refusal = Refusal::kMissingColon, .body = BodyState::kOverAllowance},
     Reuse::kClose},
    {"ClientGoneBeforeARequest", {.refusal = Refusal::kClientGone}, Reuse::kClose},
};

class ReuseDecision : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(ReuseDecision, FollowsFromTheFacts) {
  EXPECT_EQ(decideReuse(GetParam().facts), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Facts, ReuseDecision, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReuseCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, and the
                           // names must be unique within the suite.
                           return std::string(info.param.name);
                         });

// Each refusal below changes one fact of the granted case. The last one is HTTP/1.1, which gets no
// grant although its connections are kept by default.
TEST(KeepAlive, IsGrantedToHttp10OnlyWhenAskedAndTheBodyIsSelfDelimited) {
  EXPECT_TRUE(keepAliveGranted({.http10 = true, .keepAliveAsked = true, .selfDelimited = true}));
  EXPECT_FALSE(keepAliveGranted({.http10 = true, .keepAliveAsked = true}));
  EXPECT_FALSE(keepAliveGranted({.http10 = true, .selfDelimited = true}));
  EXPECT_FALSE(keepAliveGranted({.keepAliveAsked = true, .selfDelimited = true}));
}

}  // namespace
}  // namespace sitesrv::server
