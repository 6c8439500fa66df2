/*
 * Defines the agent contract's fixed error values; the header's extern declarations must come
 * first, because a namespace-scope const otherwise has internal linkage and other files could not
 * link to it.
 */
#include "internal/agent/contract.h"

namespace varnel::agent {

const Error kErrNoTurn = Error::Sentinel("agent: no turn is under way");
const Error kErrTurnClosed = Error::Sentinel("agent: this turn cannot take a message");
const Error kErrSteerGone = Error::Sentinel("agent: the steered message is not waiting any more");
const Error kErrEnded = Error::Sentinel("agent: session has ended");
const Error kErrNoConversation = Error::Sentinel("agent: the session's conversation was not found");

}  // namespace varnel::agent
