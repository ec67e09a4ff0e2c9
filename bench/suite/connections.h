// connections.h: one real server holding many raw connections at once.
#pragma once

#include "groups.h"

namespace bench {

// The connection counts measured, each against a fresh server.
constexpr int kConnectionCounts[] = {1, 100, 1000, 10000};

// For each count: what the server spends on the connections, how long
// they take to open and to close, and how it serves them idle and busy.
// Where fewer than asked could be served, "<count>.reached" says how many
// were and "<count>.why" a shortfall code (shortfallText).  0 when every
// figure was taken, shortfalls included.
int connectionsGroup(const GroupOptions& options);

// What a shortfall code of connectionsGroup means; "" for 0.
const char* shortfallText(int code);

}  // namespace bench
