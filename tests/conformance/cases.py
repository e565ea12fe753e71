"""The requests of the conformance table, each with what the server must
answer where that is decided here rather than by the two parsers, and the
reason wherever the server's answer differs from what both parsers make of it
or the parsers differ from each other.

A case is Case(name, request, expect, why):

  request  the bytes sent, after which the client ends its sending
  expect   the answer the server must give, one of ANSWERS' keys, or two
           joined by | where either is right; None: the one the parsers agree on (the route's answer when both take the
           request, a refusal when both refuse it)
  why      why the server's answer is not what both parsers make of the
           request, or why they differ; docs/conformance.md lists it

The fuzzer's seeds (fuzz/corpus) are cases too, named by their file, with the
expectations and reasons of SEEDS.
"""

import os
from dataclasses import dataclass

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORPUS = os.path.join(REPO, "fuzz", "corpus")

# The answers a case can expect. A refusal key is its status code; "refusal"
# is any of them.
REFUSALS = {
    400: ("400 Bad Request", b"Bad request"),
    413: ("413 Content Too Large", b"Content too large"),
    414: ("414 URI Too Long", b"URI too long"),
    431: ("431 Request Header Fields Too Large", b"Request header fields too large"),
    501: ("501 Not Implemented", b"Not implemented"),
    505: ("505 HTTP Version Not Supported", b"HTTP version not supported"),
}
ANSWERS = {"index", "clicked", "head", "404", "404head", "refusal", "nothing",
           *(str(code) for code in REFUSALS)}

HEAD_LIMIT = 8192  # the server's limit on the head, request line to blank line


@dataclass(frozen=True)
class Case:
    name: str
    request: bytes
    expect: str = None
    why: str = None

    def __post_init__(self):
        assert self.expect is None or set(self.expect.split("|")) <= ANSWERS, self.expect


HOST = b"Host: forkserve\r\n"


def get(target=b"/", *headers, version=b"HTTP/1.1"):
    """A GET with a Host and the given header lines."""
    return b"GET " + target + b" " + version + b"\r\n" + HOST + b"".join(h + b"\r\n" for h in headers) + b"\r\n"


def post(head_lines, body, target=b"/clicked"):
    """POST /clicked with a Host, the given header lines and the body."""
    return (b"POST " + target + b" HTTP/1.1\r\n" + HOST + b"".join(h + b"\r\n" for h in head_lines)
            + b"\r\n" + body)


def padded_head(total, target=b"/"):
    """A GET whose head is exactly `total` bytes, padded by one header."""
    start = b"GET " + target + b" HTTP/1.1\r\n" + HOST + b"X-Pad: "
    end = b"\r\n\r\n"
    return start + b"p" * (total - len(start) - len(end)) + end


def long_target(line_length):
    """A GET whose request line (without its CRLF) is `line_length` bytes."""
    fixed = len(b"GET / HTTP/1.1")
    return get(b"/" + b"a" * (line_length - fixed))


def header_lines(count):
    """A GET with `count` header lines, Host the first of them."""
    return get(b"/", *(b"X-H%d: v" % i for i in range(count - 1)))


CHUNKED = b"Transfer-Encoding: chunked"

SMUGGLING = ("RFC 9112 section 6.1 lets a server refuse a request with both; the server does, "
             "since the two framings are the gap request smuggling goes through")
HEADER_LINES = ("the server's limit of 128 header lines a request; neither parser has a limit "
                "on the count")
HEAD_SIZE = (f"the server's limit of {HEAD_LIMIT} bytes on the head; both parsers allow 16 KiB "
             "(h11's max_incomplete_event_size, Node's maxHeaderSize)")
NODE_METHODS = ("Node's parser knows a fixed list of methods; RFC 9110 section 9.1 makes any "
                "token a method, case-sensitive, and no route takes this one")
BARE_LF = ("RFC 9112 section 2.2 lets a recipient take a bare LF for a line end; the server "
           "refuses it, as Node does: a proxy in front that reads the lines otherwise would "
           "see another request")
HTTP_09 = ("Node reads a request line without a version as HTTP/0.9's, which RFC 9112 no "
           "longer has; the server refuses it, as h11 does")
EXTRA_SPACES = ("Node skips a second space in the request line; RFC 9112 section 3 has one "
                "space between the parts, and the server refuses others, as h11 does")
MAJOR_VERSION = ("the server answers a major version other than 1 with 505 (RFC 9110 section "
                 "15.6.6); h11 takes any HTTP/d.d and Node any version it knows, 2.0 among them, "
                 "though HTTP/2 is never sent as text (RFC 9113)")
LEADING_CRLF = ("RFC 9112 section 2.2 has a server ignore at least one empty line before the "
                "request line; Node and the server do, h11 refuses it")
TARGET_FORM = ("RFC 9112 section 3.2 has four forms of target: a path for any method but CONNECT, "
               "an absolute URI likewise, host:port for CONNECT alone and * for OPTIONS alone; "
               "the server refuses any other")
HOST_FORM = ("RFC 9112 section 3.2 has a server refuse a Host whose value is no "
             "uri-host [ \":\" port ] (RFC 3986 section 3.2.2)")
LAST_CODING = ("RFC 9112 section 6.3 has a server refuse with 400 a request whose codings do not end "
               "in chunked, as its body's end cannot be found")
CHUNK_EXTENSION = ("RFC 9112 section 7.1.1 writes an extension as \";\" name [ \"=\" value ], the name "
                   "a token, the value a token or a quoted string")
CONTROL_IN_VALUE = ("RFC 9110 section 5.5 makes control bytes other than CR, LF and NUL invalid in "
                    "a value but lets a recipient keep them; h11 keeps them, Node refuses them, "
                    "and the server may do either")
OBS_FOLD = ("a continuation line (obs-fold) is no longer HTTP: RFC 9112 section 5.2 has a "
            "server refuse it with 400 or unfold it; h11 unfolds it, the server refuses it "
            "as Node does")

CASES = [
    # ---- Routes ----
    Case("GET /", get()),
    Case("GET / HTTP/1.0 without Host", b"GET / HTTP/1.0\r\n\r\n", "index"),
    Case("POST /clicked with a body", post([b"Content-Length: 3"], b"x=1")),
    Case("POST /clicked, Content-Length: 0", post([b"Content-Length: 0"], b"")),
    Case("HEAD /", b"HEAD / HTTP/1.1\r\n" + HOST + b"\r\n"),
    Case("HEAD /missing", b"HEAD /missing HTTP/1.1\r\n" + HOST + b"\r\n"),
    Case("GET /missing", get(b"/missing")),
    Case("GET /index.html: files are not served by name", get(b"/index.html")),
    Case("GET /clicked: no such route", get(b"/clicked")),
    Case("POST /: no such route", post([b"Content-Length: 3"], b"x=1", target=b"/")),
    Case("GET //", get(b"//")),
    Case("GET /./", get(b"/./")),
    Case("GET /a%20b: no decoding", get(b"/a%20b")),
    Case("GET / with a body", get(b"/", b"Content-Length: 3") + b"abc"),
    Case("POST /clicked with Expect: 100-continue",
         post([b"Expect: 100-continue", b"Content-Length: 3"], b"x=1")),
    Case("GET / with Upgrade: websocket",
         get(b"/", b"Connection: Upgrade", b"Upgrade: websocket")),
    Case("GET / with a trailing pipelined request", get() + b"GET /missing HTTP/1.1\r\n\r\n"),

    # ---- Query strings ----
    Case("GET /?x=1", get(b"/?x=1")),
    Case("GET /?", get(b"/?")),
    Case("GET /?utm_source=x&utm_medium=y", get(b"/?utm_source=x&utm_medium=y")),
    Case("GET /?a=/clicked", get(b"/?a=/clicked")),
    Case("GET /??", get(b"/??")),
    Case("POST /clicked?x=1", post([b"Content-Length: 3"], b"x=1", target=b"/clicked?x=1")),
    Case("GET /clicked?x=1: no such route", get(b"/clicked?x=1")),
    Case("GET /missing?x=1", get(b"/missing?x=1")),
    Case("GET /#top: a fragment is not a query", get(b"/#top")),
    Case("GET ?x=1: no path at all", get(b"?x=1"), "400", TARGET_FORM),

    # ---- Absolute form, asterisk form, authority form ----
    Case("GET http://127.0.0.1:3000/", get(b"http://127.0.0.1:3000/")),
    Case("GET http://127.0.0.1:3000/?x=1", get(b"http://127.0.0.1:3000/?x=1")),
    Case("GET http://other.example/: the path decides", get(b"http://other.example/")),
    Case("GET http://127.0.0.1:3000/missing", get(b"http://127.0.0.1:3000/missing")),
    Case("POST http://127.0.0.1:3000/clicked",
         post([b"Content-Length: 3"], b"x=1", target=b"http://127.0.0.1:3000/clicked")),
    Case("GET http://127.0.0.1:3000 (empty path)", get(b"http://127.0.0.1:3000")),
    Case("GET HTTP://127.0.0.1:3000/ (scheme in capitals)", get(b"HTTP://127.0.0.1:3000/")),
    Case("GET http://[::1]:3000/?x=1", get(b"http://[::1]:3000/?x=1")),
    Case("OPTIONS * HTTP/1.1", b"OPTIONS * HTTP/1.1\r\n" + HOST + b"\r\n", "404"),
    Case("OPTIONS / HTTP/1.1", b"OPTIONS / HTTP/1.1\r\n" + HOST + b"\r\n"),
    Case("GET * HTTP/1.1", get(b"*"), "400", TARGET_FORM),
    Case("GET foo: a relative target", get(b"foo"), "400", TARGET_FORM),
    Case("GET ../x: a relative path", get(b"../x"), "400", TARGET_FORM),
    Case("GET 127.0.0.1:3000: the authority form for GET", get(b"127.0.0.1:3000"), "400",
         TARGET_FORM),
    Case("GET http:///x: an http URI without its host", get(b"http:///x"), "400",
         "RFC 9110 section 4.2.1 has a recipient refuse an http URI whose host is empty"),
    Case("GET http://user@127.0.0.1:3000/: userinfo", get(b"http://user@127.0.0.1:3000/"), "400",
         "RFC 9110 section 4.2.4 has a recipient treat userinfo in an http URI as an error"),
    Case("OPTIONS *x", b"OPTIONS *x HTTP/1.1\r\n" + HOST + b"\r\n", "400", TARGET_FORM),
    Case("CONNECT /path", b"CONNECT /path HTTP/1.1\r\n" + HOST + b"\r\n", "400", TARGET_FORM),
    Case("CONNECT 127.0.0.1 without a port", b"CONNECT 127.0.0.1 HTTP/1.1\r\n" + HOST + b"\r\n",
         "400", TARGET_FORM),
    Case("CONNECT 127.0.0.1:3000", b"CONNECT 127.0.0.1:3000 HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n",
         "404"),

    # ---- Methods ----
    Case("get / (lower-case method)", get().replace(b"GET", b"get", 1), "404", NODE_METHODS),
    Case("FOO / (unknown method)", get().replace(b"GET", b"FOO", 1), "404", NODE_METHODS),
    Case("GE(T /: not a token", get().replace(b"GET", b"GE(T", 1), "400"),
    Case("a method of 100 letters", get().replace(b"GET", b"G" * 100, 1), "404", NODE_METHODS),

    # ---- Request line forms ----
    Case("missing version", b"GET /\r\n\r\n", "400", HTTP_09),
    Case("missing version, with a header", b"GET /\r\n" + HOST + b"\r\n", "400", HTTP_09),
    Case("HTTP/9.9", get(version=b"HTTP/9.9"), "505", MAJOR_VERSION),
    Case("HTTP/2.0", get(version=b"HTTP/2.0"), "505", MAJOR_VERSION),
    Case("HTTP/0.9", get(version=b"HTTP/0.9"), "505", MAJOR_VERSION),
    Case("HTTP/1.2: a later minor version", get(version=b"HTTP/1.2"), "index",
         "RFC 9110 section 2.5 has a server answer a later minor version as the highest it "
         "has, as h11 does; Node knows 1.0 and 1.1 alone"),
    Case("HTTP/1.10: two digits", get(version=b"HTTP/1.10"), "400"),
    Case("HTTP/1: no minor version", get(version=b"HTTP/1"), "400"),
    Case("http/1.1 (lower case)", get(version=b"http/1.1"), "400"),
    Case("HTTPS/1.1", get(version=b"HTTPS/1.1"), "400"),
    Case("two spaces after the method", b"GET  / HTTP/1.1\r\n" + HOST + b"\r\n", "400", EXTRA_SPACES),
    Case("two spaces before the version", b"GET /  HTTP/1.1\r\n" + HOST + b"\r\n", "400",
         EXTRA_SPACES),
    Case("a space before the method", b" GET / HTTP/1.1\r\n" + HOST + b"\r\n", "400"),
    Case("a space after the version", b"GET / HTTP/1.1 \r\n" + HOST + b"\r\n", "400"),
    Case("tabs for spaces", b"GET\t/\tHTTP/1.1\r\n" + HOST + b"\r\n", "400"),
    Case("a space in the target", b"GET /a b HTTP/1.1\r\n" + HOST + b"\r\n", "400"),
    Case("a fourth word", b"GET / HTTP/1.1 extra\r\n" + HOST + b"\r\n", "400"),
    Case("the method alone", b"GET\r\n\r\n", "400"),
    Case("garbage", b"garbage\r\n\r\n", "400"),
    Case("a control byte in the target", get(b"/\x01")),
    Case("DEL in the target", get(b"/\x7f")),
    Case("a NUL in the request line", get(b"/\x00"), "400"),

    # ---- Header forms ----
    Case("Host:h (no space after the colon)", b"GET / HTTP/1.1\r\nHost:h\r\n\r\n"),
    Case("Content-Length:3 (no space)", b"POST /clicked HTTP/1.1\r\n" + HOST + b"Content-Length:3\r\n\r\nx=1"),
    Case("a tab before the value", b"GET / HTTP/1.1\r\nHost:\tforkserve\r\n\r\n"),
    Case("trailing whitespace after the value", b"GET / HTTP/1.1\r\nHost: forkserve \t \r\n\r\n"),
    Case("Content-Length with trailing whitespace", post([b"Content-Length: 3 "], b"x=1")),
    Case("an empty value", get(b"/", b"X-Empty:")),
    Case("a value of spaces", get(b"/", b"X-Empty:   ")),
    Case("a tab inside the value", get(b"/", b"X-A: a\tb")),
    Case("obs-text (UTF-8) in a value", get(b"/", b"X-A: caf\xc3\xa9")),
    Case("every token character in a name", get(b"/", b"X!#$%&'*+-.^_`|~09A: 1")),
    Case("host: in lower case", b"GET / HTTP/1.1\r\nhost: forkserve\r\n\r\n"),
    Case("a header line without a colon", get(b"/", b"X-No-Colon"), "400"),
    Case("a space before the colon", b"GET / HTTP/1.1\r\nHost : forkserve\r\n\r\n", "400"),
    Case("a tab before the colon", get(b"/", b"X-A\t: 1"), "400"),
    Case("an empty name", get(b"/", b": value"), "400"),
    Case("a space inside the name", get(b"/", b"X A: 1"), "400"),
    Case("a parenthesis in the name", get(b"/", b"X(A): 1"), "400"),
    Case("a quote in the name", get(b"/", b'X"A: 1'), "400"),
    Case("DEL in the name", get(b"/", b"X\x7fA: 1"), "400"),
    Case("UTF-8 in the name", get(b"/", b"X-\xc3\xa9: 1"), "400"),
    Case("a NUL in the name", get(b"/", b"X\x00A: 1"), "400"),
    Case("obs-fold: a continuation line", get(b"/", b"X-A: a", b" b"), "400", OBS_FOLD),
    Case("obs-fold with a tab and a colon", get(b"/", b"X-A: a", b"\tb: c"), "400", OBS_FOLD),
    Case("whitespace before the first header line",
         b"GET / HTTP/1.1\r\n Host: forkserve\r\n\r\n", "400"),
    Case("a bare CR inside a value", get(b"/", b"X-A: a\rb"), "400"),
    Case("a bare LF inside a value", get(b"/", b"X-A: a\nb"), "400", BARE_LF),
    Case("a NUL inside a value", get(b"/", b"X-A: a\x00b"), "400"),
    Case("a control byte inside a value", get(b"/", b"X-A: a\x01b"), "index|400", CONTROL_IN_VALUE),
    Case("DEL inside a value", get(b"/", b"X-A: a\x7fb"), "index|400", CONTROL_IN_VALUE),

    # ---- Host ----
    Case("HTTP/1.1 without Host", b"GET / HTTP/1.1\r\n\r\n", "400"),
    Case("HTTP/1.1, two equal Hosts", get(b"/", b"Host: forkserve"), "400",
         "RFC 9112 section 3.2 has a server refuse a request with two Hosts; Node takes the first"),
    Case("HTTP/1.1, two different Hosts", get(b"/", b"Host: other"), "400",
         "RFC 9112 section 3.2 has a server refuse a request with two Hosts; Node takes the first"),
    Case("HTTP/1.1, an empty Host", b"GET / HTTP/1.1\r\nHost:\r\n\r\n"),
    Case("Host: [::1]:3000", b"GET / HTTP/1.1\r\nHost: [::1]:3000\r\n\r\n"),
    Case("Host: forkserve: (an empty port)", b"GET / HTTP/1.1\r\nHost: forkserve:\r\n\r\n",
         "index", "RFC 3986 section 3.2.3 writes port as *DIGIT, so an empty port is a port"),
    Case("Host: a,b (sub-delims)", b"GET / HTTP/1.1\r\nHost: a,b\r\n\r\n", "index",
         "RFC 3986's reg-name takes the sub-delims, a comma among them"),
    *(Case(f"Host: {name}", b"GET / HTTP/1.1\r\nHost: " + value + b"\r\n\r\n", "400", HOST_FORM)
      for name, value in (("exa mple.com", b"exa mple.com"), ("a, b", b"a, b"),
                          ("example.com/path", b"example.com/path"), ("user@h", b"user@h"),
                          ("caf\u00e9 in UTF-8", b"caf\xc3\xa9"), ("[::1 (no closing bracket)", b"[::1"),
                          ("::1] (no opening bracket)", b"::1]"), ("[zz] (no IPv6 address)", b"[zz]"),
                          ("h:80x (a port not digits)", b"h:80x"))),
    Case("HTTP/1.0, Host: user@h", b"GET / HTTP/1.0\r\nHost: user@h\r\n\r\n", "400", HOST_FORM),
    Case("HTTP/1.0 without Host", b"GET /missing HTTP/1.0\r\n\r\n"),
    Case("HTTP/1.0, two Hosts", b"GET / HTTP/1.0\r\n" + HOST + HOST + b"\r\n", "400",
         "RFC 9112 section 3.2 has a server refuse any request with two Hosts, HTTP/1.0 too; "
         "Node takes the first"),

    # ---- Content-Length ----
    Case("Content-Length not digits", post([b"Content-Length: abc"], b"x=1"), "400"),
    Case("Content-Length +3", post([b"Content-Length: +3"], b"x=1"), "400"),
    Case("Content-Length -1", post([b"Content-Length: -1"], b"x=1"), "400"),
    Case("Content-Length 0x3", post([b"Content-Length: 0x3"], b"x=1"), "400"),
    Case("Content-Length empty", post([b"Content-Length:"], b"x=1"), "400"),
    Case("Content-Length 003 (leading zeros)", post([b"Content-Length: 003"], b"x=1")),
    Case("Content-Length: 3, 3 (a list)", post([b"Content-Length: 3, 3"], b"x=1"), "400",
         "RFC 9112 section 6.3 allows a list of equal lengths to be taken as one; the server "
         "takes digits only, as Node does"),
    Case("two equal Content-Lengths", post([b"Content-Length: 3", b"Content-Length: 3"], b"x=1"),
         "clicked", "two equal lengths frame the body one way, so the server takes them as h11 "
                    "does; Node refuses any second Content-Length"),
    Case("two different Content-Lengths",
         post([b"Content-Length: 3", b"Content-Length: 4"], b"x=1x"), "400"),
    Case("Content-Length and Transfer-Encoding: chunked",
         post([b"Content-Length: 3", CHUNKED], b"3\r\nx=1\r\n0\r\n\r\n"), "400", SMUGGLING),
    Case("Transfer-Encoding: chunked and Content-Length",
         post([CHUNKED, b"Content-Length: 3"], b"3\r\nx=1\r\n0\r\n\r\n"), "400", SMUGGLING),
    Case("a body shorter than its Content-Length", post([b"Content-Length: 10"], b"x=1")),
    Case("a body longer than its Content-Length", post([b"Content-Length: 3"], b"x=1GET / HTTP/1.1\r\n\r\n")),
    Case("Content-Length of 2 MB, nothing sent", post([b"Content-Length: 2000000"], b""), "413"),
    Case("Content-Length of 23 digits", post([b"Content-Length: 99999999999999999999999"], b"x=1"),
         "refusal"),

    # ---- Transfer-Encoding ----
    Case("Transfer-Encoding: chunked", post([CHUNKED], b"3\r\nx=1\r\n0\r\n\r\n")),
    Case("Transfer-Encoding: gzip", post([b"Transfer-Encoding: gzip"], b"x=1"), "400", LAST_CODING),
    Case("Transfer-Encoding: chunked, gzip",
         post([b"Transfer-Encoding: chunked, gzip"], b"3\r\nx=1\r\n0\r\n\r\n"), "400", LAST_CODING),
    Case("Transfer-Encoding: chunked, then a line of gzip",
         post([CHUNKED, b"Transfer-Encoding: gzip"], b"3\r\nx=1\r\n0\r\n\r\n"), "400", LAST_CODING),
    Case("Transfer-Encoding: gzip, chunked",
         post([b"Transfer-Encoding: gzip, chunked"], b"3\r\nx=1\r\n0\r\n\r\n"), "501",
         "the server decodes chunked alone, so any other coding is a 501, as h11 answers; Node "
         "leaves the decoding of gzip to the handler"),
    Case("Transfer-Encoding: identity", post([b"Transfer-Encoding: identity"], b"x=1"), "400",
         LAST_CODING),
    Case("Transfer-Encoding: Chunked (capitals)",
         post([b"Transfer-Encoding: Chunked"], b"3\r\nx=1\r\n0\r\n\r\n")),
    Case("Transfer-Encoding: chunked, twice",
         post([CHUNKED, CHUNKED], b"3\r\nx=1\r\n0\r\n\r\n")),
    Case("chunked on GET /", get(b"/", CHUNKED) + b"0\r\n\r\n"),
    Case("chunked in HTTP/1.0",
         b"POST /clicked HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nx=1\r\n0\r\n\r\n",
         "400|clicked", "RFC 9112 section 6.1 has a server treat the framing of an HTTP/1.0 request "
                        "with Transfer-Encoding as faulty: the server may refuse it, where both "
                        "parsers decode it"),

    # ---- Chunked bodies ----
    Case("chunked: three chunks", post([CHUNKED], b"1\r\nx\r\n1\r\n=\r\n1\r\n1\r\n0\r\n\r\n")),
    Case("chunked: a size in capitals", post([CHUNKED], b"A\r\nx=1&y=2345\r\n0\r\n\r\n")),
    Case("chunked: a size with leading zeros", post([CHUNKED], b"003\r\nx=1\r\n0\r\n\r\n")),
    Case("chunked: an extension", post([CHUNKED], b"3;name=value\r\nx=1\r\n0\r\n\r\n")),
    Case("chunked: a quoted extension", post([CHUNKED], b'3;name="a b"\r\nx=1\r\n0\r\n\r\n')),
    Case("chunked: extensions with blanks around ; and =",
         post([CHUNKED], b"3 ; a = b ;c\r\nx=1\r\n0\r\n\r\n"), "clicked",
         "RFC 9112 section 7.1.1 allows BWS around an extension's ; and =; h11 and Node may not"),
    Case("chunked: a quoted pair in an extension",
         post([CHUNKED], b'3;a="q\\"\\\\"\r\nx=1\r\n0\r\n\r\n')),
    Case("chunked: 5; (no extension name)", post([CHUNKED], b"5;\r\nx=1&y\r\n0\r\n\r\n"), "400",
         CHUNK_EXTENSION),
    Case("chunked: 5;=b (no extension name)", post([CHUNKED], b"5;=b\r\nx=1&y\r\n0\r\n\r\n"), "400",
         CHUNK_EXTENSION),
    Case("chunked: 5;a b (a blank inside the extension)",
         post([CHUNKED], b"5;a b\r\nx=1&y\r\n0\r\n\r\n"), "400", CHUNK_EXTENSION),
    Case("chunked: 5;a= (no value after =)", post([CHUNKED], b"5;a=\r\nx=1&y\r\n0\r\n\r\n"), "400",
         CHUNK_EXTENSION),
    Case("chunked: an unterminated quote in an extension",
         post([CHUNKED], b'5;a="b\r\nx=1&y\r\n0\r\n\r\n'), "400", CHUNK_EXTENSION),
    Case("chunked: a size of 20 digits, zero-padded",
         post([CHUNKED], b"00000000000000000003\r\nx=1\r\n0\r\n\r\n"), "clicked",
         "RFC 9112 section 7.1 bounds no size's digits; zeros before it make it no larger"),
    Case("chunked: a trailer", post([CHUNKED], b"3\r\nx=1\r\n0\r\nX-Trailer: 1\r\n\r\n")),
    Case("chunked: a trailer without a colon", post([CHUNKED], b"3\r\nx=1\r\n0\r\nX-Trailer\r\n\r\n"),
         "400"),
    Case("chunked: a size not hex", post([CHUNKED], b"z\r\nx=1\r\n0\r\n\r\n"), "400"),
    Case("chunked: a negative size", post([CHUNKED], b"-3\r\nx=1\r\n0\r\n\r\n"), "400"),
    Case("chunked: an empty size line", post([CHUNKED], b"\r\nx=1\r\n0\r\n\r\n"), "400"),
    Case("chunked: a space after the size", post([CHUNKED], b"3 \r\nx=1\r\n0\r\n\r\n"), "400",
         "RFC 9112 section 7.1 allows whitespace after a size only before an extension's ';': "
         "the server refuses it, as Node does; h11 takes it"),
    Case("chunked: no CRLF after the data", post([CHUNKED], b"3\r\nx=10\r\n\r\n"), "400"),
    Case("chunked: more data than its size", post([CHUNKED], b"3\r\nx=1234\r\n0\r\n\r\n"), "400"),
    Case("chunked: bare LF line ends", post([CHUNKED], b"3\nx=1\n0\n\n"), "400"),
    Case("chunked: a size of 19 hex digits", post([CHUNKED], b"fffffffffffffffffff\r\nx=1\r\n0\r\n\r\n"),
         "refusal"),
    Case("chunked: no last chunk", post([CHUNKED], b"3\r\nx=1\r\n"), "refusal"),
    Case("chunked: no CRLF after the last chunk", post([CHUNKED], b"3\r\nx=1\r\n0\r\n"), "refusal"),

    # ---- Line ends ----
    Case("bare LF line ends", b"GET / HTTP/1.1\nHost: forkserve\n\n", "400", BARE_LF),
    Case("a bare LF after the request line", b"GET / HTTP/1.1\n" + HOST + b"\r\n", "400", BARE_LF),
    Case("a bare LF after a header", b"GET / HTTP/1.1\r\nHost: forkserve\n\r\n", "400", BARE_LF),
    Case("a bare LF for the blank line", b"GET / HTTP/1.1\r\n" + HOST + b"\n", "400", BARE_LF),
    Case("bare CR line ends", b"GET / HTTP/1.1\rHost: forkserve\r\r", "400"),
    Case("a bare CR in the request line", b"GET /\r HTTP/1.1\r\n" + HOST + b"\r\n", "400"),
    Case("a leading CRLF", b"\r\n" + get(), "index", LEADING_CRLF),
    Case("two leading CRLFs", b"\r\n\r\n" + get(), "index", LEADING_CRLF),
    Case("a leading bare LF", b"\n" + get(), "400", BARE_LF),
    Case("a leading line of spaces", b"  \r\n" + get(), "400"),
    Case("a CRLF alone", b"\r\n", "nothing|400",
         "h11 refuses an empty line before a request; Node skips it and has no request; the "
         "server, having part of a head at the end of input, may refuse it or send nothing"),

    # ---- Sizes ----
    Case(f"a head of exactly {HEAD_LIMIT} bytes", padded_head(HEAD_LIMIT), "index", HEAD_SIZE),
    Case(f"a head of {HEAD_LIMIT + 1} bytes", padded_head(HEAD_LIMIT + 1), "431", HEAD_SIZE),
    Case("a 9000-byte request line", long_target(9000), "414", HEAD_SIZE),
    Case("an 8000-byte request line in a 9000-byte head",
         get(b"/" + b"a" * (8000 - len(b"GET / HTTP/1.1")), b"X-Pad: " + b"p" * 900), "431",
         HEAD_SIZE),
    Case("a 20000-byte request line", long_target(20000), "414"),
    Case("a 20000-byte header", get(b"/", b"X-Big: " + b"b" * 20000), "431"),
    Case(f"{HEAD_LIMIT + 8} bytes of empty lines, then GET /", b"\r\n" * (HEAD_LIMIT // 2 + 4) + get(),
         "431", LEADING_CRLF + "; the empty lines count towards the head's limit"),
    Case(f"{HEAD_LIMIT + 8} bytes of empty lines, then a 20000-byte header",
         b"\r\n" * (HEAD_LIMIT // 2 + 4) + get(b"/", b"X-Big: " + b"b" * 20000), "431"),
    Case("128 header lines", header_lines(128), "index"),
    Case("129 header lines", header_lines(129), "400", HEADER_LINES),
    Case("300 header lines", header_lines(300), "400", HEADER_LINES),
]

# The fuzzer's seeds that need an expectation or a reason of their own.
SEEDS = {
    "bare-lf": ("400", BARE_LF),
    "bare-lf-body": ("400", BARE_LF),
    "lower-case-post": ("404", NODE_METHODS),
    "one-space": ("400", HTTP_09),
    "leading-empty-lines": ("index", LEADING_CRLF),
    "two-hosts": ("400", "RFC 9112 section 3.2 has a server refuse a request with two Hosts; "
                         "Node takes the first"),
    "length-and-chunked": ("400", SMUGGLING),
    "http-2-0": ("505", MAJOR_VERSION),
}


def seed_cases():
    """A case for each file of fuzz/corpus, in name order."""
    cases = []
    for name in sorted(os.listdir(CORPUS)):
        with open(os.path.join(CORPUS, name), "rb") as seed:
            expect, why = SEEDS.get(name, (None, None))
            cases.append(Case(f"seed {name}", seed.read(), expect, why))
    return cases
