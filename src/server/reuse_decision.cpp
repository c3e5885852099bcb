/*
 * Turns the facts of one exchange into keep, close or linger by testing them in a fixed order,
 * where the first test that applies settles the answer.
 */
#include "server/reuse_decision.h"

namespace sitesrv::server {
namespace {

bool requestEndsConnection(const ReuseFacts& f) {
  if (keepAliveGranted(f)) return false;
  return f.http10 || f.closeAsked;
}

// Bytes of the body may still be coming that nobody will read.
bool bodyLeftOnTheWire(BodyState body) {
  switch (body) {
    case BodyState::kOverAllowance:
    case BodyState::kAbandoned:
    case BodyState::kMalformed:
    case BodyState::kUnsolicited:
      return true;
    case BodyState::kComplete:
    case BodyState::kUnread:
    case BodyState::kLeftUnread:
    case BodyState::kClientGone:
      return false;
  }
  return false;
}

}  // namespace

bool keepAliveGranted(const ReuseFacts& f) {
  return f.http10 && f.keepAliveAsked && f.selfDelimited;
}

Reuse decideReuse(const ReuseFacts& f) {
  if (f.refusal != Refusal::kNone) {
    return f.refusal == Refusal::kHeadTooLarge ? Reuse::kLinger : Reuse::kClose;
  }
  if (f.handlerFailed) return Reuse::kClose;
  // Comes before the close reasons, so kOverAllowance together with closeAsked lingers instead of
  // closing at once.
  if (bodyLeftOnTheWire(f.body)) return Reuse::kLinger;
  bool bodyDone = f.body == BodyState::kComplete || f.body == BodyState::kUnread;
  if (!bodyDone || requestEndsConnection(f) || f.handlerAsksClose || f.delimitedByClose ||
      f.continueUnfinished || f.lengthUnmet || f.writeFailed) {
    return Reuse::kClose;
  }
  return Reuse::kKeep;
}

}  // namespace sitesrv::server
