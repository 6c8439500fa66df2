// The records of the hub's account requests: a login folder to add, the
// machine's accounts (the answer of `accounts` and `accounts_add` and the
// data of the runner's `accounts` frame), and which login holds each
// session's conversation.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/record.h"
#include "internal/link/records.h"

namespace varnel::link {

// The request key `account_add`.
struct AccountAdd {
  std::string provider;
  std::string path;
  bool create = false;
};
VARNEL_RECORD(AccountAdd, FIELD(provider), FIELD(path), FIELD_OMIT(create));

struct Accounts {
  // Claude Code's logins first, then Codex's.
  std::vector<Account> accounts;
  // The account id of the folder just added, and its provider when the
  // request named one.
  std::string added;
  std::string added_provider;
  // The agent probe's answer, when the request asked for it.
  std::vector<Agent> agents;
};
VARNEL_RECORD(Accounts, FIELD(accounts), FIELD_OMIT(added), FIELD_OMIT(added_provider), FIELD_OMIT(agents));

// Session id to the account id of the one login that holds its conversation.
struct SessionAccounts {
  std::map<std::string, std::string> accounts;
};
VARNEL_RECORD(SessionAccounts, FIELD(accounts));

}  // namespace varnel::link
