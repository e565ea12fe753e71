"""The server's answers as the suites expect them: every byte fixed but the
Date's value, which is the moment the answer was made.

    want = answers.page(body)                    # 200 OK, text/html, with body
    want = answers.NOT_FOUND                     # or answers.refusal(b"400 Bad Request")
    answers.masked(got) == want                  # the same answer, its Date well-formed

Every answer has the headers Content-Length, Content-Type, Date and
Connection: close, in that order. An expected answer holds DATE_STANDIN
where the date goes, of the same 29 bytes as any IMF-fixdate; masked() puts
the stand-in in place of a got answer's date once it has checked that date's
form, so that expected and got compare with == (and serve as dict keys).
"""

import datetime
import re

HTML = b"text/html; charset=utf-8"
TEXT = b"text/plain; charset=utf-8"

# IMF-fixdate (RFC 9110 section 5.6.7), "Sun, 06 Nov 1994 08:49:37 GMT".
IMF_FIXDATE = re.compile(rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
                         rb" \d{4} \d\d:\d\d:\d\d GMT")
DATE_STANDIN = b"Www, DD Mmm YYYY hh:mm:ss GMT"
DATE_FIELD = b"\r\nDate: "

# The refusals' status lines and their plain-text bodies.
REFUSALS = {
    b"400 Bad Request": b"Bad request",
    b"404 Not Found": b"Not found",
    b"408 Request Timeout": b"Request timeout",
    b"413 Content Too Large": b"Content too large",
    b"414 URI Too Long": b"URI too long",
    b"431 Request Header Fields Too Large": b"Request header fields too large",
    b"500 Internal Server Error": b"Internal server error",
    b"501 Not Implemented": b"Not implemented",
    b"505 HTTP Version Not Supported": b"HTTP version not supported",
}


def answer(status, content_type, body, head_only=False):
    """The answer with this status line text, type and body (a HEAD's: the
    same head without the body), its date the stand-in."""
    head = (b"HTTP/1.1 %s\r\nContent-Length: %d\r\nContent-Type: %s\r\nDate: %s\r\nConnection: close\r\n\r\n"
            % (status, len(body), content_type, DATE_STANDIN))
    return head if head_only else head + body


def page(body, head_only=False):
    """A page of the site as the server sends it."""
    return answer(b"200 OK", HTML, body, head_only)


def refusal(status, head_only=False):
    """The server's own answer for `status`, a key of REFUSALS."""
    return answer(status, TEXT, REFUSALS[status], head_only)


NOT_FOUND = refusal(b"404 Not Found")


def is_imf_fixdate(value):
    """Whether `value` (bytes) is an IMF-fixdate of a real day and time, its
    weekday that day's."""
    if not IMF_FIXDATE.fullmatch(value):
        return False
    try:
        moment = datetime.datetime.strptime(value.decode(), "%a, %d %b %Y %H:%M:%S GMT")
    except ValueError:
        return False
    return moment.strftime("%a").encode() == value[:3]


def masked(got):
    """`got` with its Date's value replaced by DATE_STANDIN where its head has
    a Date field whose value is an IMF-fixdate; else `got` unchanged, so that
    it equals no expected answer."""
    end = got.find(b"\r\n\r\n")
    at = got.find(DATE_FIELD, 0, end)
    if end < 0 or at < 0:
        return got
    start = at + len(DATE_FIELD)
    stop = start + len(DATE_STANDIN)
    if got[stop:stop + 2] != b"\r\n" or not is_imf_fixdate(got[start:stop]):
        return got
    return got[:start] + DATE_STANDIN + got[stop:]

