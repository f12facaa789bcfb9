#pragma once
// The verdict a judge gives. A judge is a page that echoes the request it
// received: the address it came from and its header lines. Fetched through
// a proxy, it shows where the proxy exits and what the proxy told about the
// operator. The page is read in engine/check/judgepage.h; here its echo is
// judged. Pure text work, no I/O.
//
// On the plain-http road an HTTP proxy writes the whole page it returns, so
// what a judge "echoes" there may be the proxy's own invention: the address
// field may hold any text, and a NUL may end the text before the lines that
// would give the proxy away. Only an IP address is ever taken for the
// exit, and a page that is not believed gives the level unknown.

#include <string>
#include <string_view>

#include "engine/check/checktypes.h"
#include "engine/check/judgepage.h"

// The exit address the echo names, as the page writes it but without
// brackets, when it is an IPv4 or IPv6 address text; "" for none and for
// any other text.
std::string ExitAddress(const JudgeEcho& echo);

// Whether a judge address, or any of several separated by blanks, is
// fetched over plain http, where the proxy under test can write the judge's
// page itself ("" is no judge). Our own judge's check does not change
// that: anyone can work out the check bytes of a token it sees.
bool IsPlainHttpJudge(std::string_view urls);
// What a front end says, once at the start of a run, about such a judge.
// It names no address: a judge address may carry credentials.
std::string_view PlainHttpJudgeWarning();

// Whether the header is one that proxies add or that carries the client's
// address on a proxy's behalf: Via, X-Forwarded-For, Forwarded, X-Real-IP,
// Proxy-Connection, X-Proxy-ID, Client-IP and their kin. Letter case and
// "_" for "-" don't matter.
bool IsProxyHeader(std::string_view name);

// The level a judge's echo gives. `ownAddress` is the operator's address
// as the judge saw it without a proxy ("" when unknown). `proxyRewrote` is
// true on the road where the proxy builds the request itself (the HTTP
// proxy's absolute-URI GET); SOCKS and CONNECT roads carry the request
// unchanged, so their headers say nothing about the proxy.
//
//   own address unknown                                 Unknown
//   a NUL cut the page, or its exit is no IP address    Unknown
//   own address is the exit or appears in the echo      Transparent
//   proxyRewrote and a proxy header is present          Anonymous
//   the echo named no exit address                      Unknown
//   otherwise                                           Elite
Anonymity JudgeLevel(const JudgeEcho& echo, std::string_view ownAddress, bool proxyRewrote);
