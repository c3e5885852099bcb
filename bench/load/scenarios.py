"""The load scenarios: what each one requests, and what a server must answer for its figures to
count. A server whose answer differs is not measured in that scenario, with a note saying why."""

import http.client

import benchsite

kProbeTimeout = 10.0


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> last value
        self.body = body


def fetch(port, path, headers=()):
    """One request on a connection of its own; headers are "Name: value" texts."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=kProbeTimeout)
    try:
        conn.putrequest("GET", path, skip_accept_encoding=True)
        for header in headers:
            name, _, value = header.partition(":")
            conn.putheader(name.strip(), value.strip())
        conn.endheaders()
        resp = conn.getresponse()
        body = resp.read()
        return Response(resp.status, {k.lower(): v for k, v in resp.getheaders()}, body)
    finally:
        conn.close()


class Context:
    """What the checks compare against: the site's bytes and what setup learnt per server."""

    def __init__(self, expected, site):
        self.expected = expected  # path -> bytes
        self.site = site  # the site root
        self.rendered = {}  # home page name -> the bytes sitesrv rendered from it
        self.lastModified = {}  # server name -> Last-Modified of the revalidated file


class Scenario:
    def __init__(self, name, title, path, headers=(), note=""):
        self.name = name
        self.title = title
        self.path = path
        self.headers = list(headers)
        self.note = note

    def requestHeaders(self, server, ctx):
        return self.headers

    def pathFor(self, server):
        """The path this server is asked for."""
        return self.path

    def prepare(self, ctx):
        """Sets the site up for this scenario before a server is started or asked for it."""

    def unsupported(self, server, ctx):
        """Why this server cannot take part before anything is asked of it, or None."""
        return None

    def problem(self, server, ctx, resp):
        """Why the probe's answer does not fit the scenario, or None."""
        raise NotImplementedError


def statusProblem(resp, want):
    return None if resp.status == want else "answered %d, expected %d" % (resp.status, want)


class BodyScenario(Scenario):
    """A 200 whose body must be exactly the site's bytes for the path."""

    def problem(self, server, ctx, resp):
        if resp.status != 200:
            return statusProblem(resp, 200)
        want = ctx.expected[self.path]
        if resp.body != want:
            return "body of %d bytes differs from the %d bytes on disk" % (len(resp.body), len(want))
        return None


class RedirectScenario(Scenario):
    """/static without its slash: sitesrv's route table answers 307, the peers their own 301
    for a directory named without a trailing slash."""

    def problem(self, server, ctx, resp):
        want = 307 if server.name == "sitesrv" else 301
        if resp.status != want:
            return statusProblem(resp, want)
        location = resp.headers.get("location", "")
        if not location.endswith("/static/"):
            return "redirects to %r, not to /static/" % location
        return None


class HomeScenario(Scenario):
    """sitesrv renders one of the home pages on each request (from templates/home.html, which
    prepare() installs); a peer serves sitesrv's rendering of that page as a file."""

    def __init__(self, name, title, page, note=""):
        super().__init__(name, title, "/", note=note)
        self.page = page

    def pathFor(self, server):
        return self.path if server.name == "sitesrv" else "/" + benchsite.renderedName(self.page)

    def prepare(self, ctx):
        benchsite.installHomePage(ctx.site, self.page)

    def unsupported(self, server, ctx):
        if server.name != "sitesrv" and self.page not in ctx.rendered:
            return "no rendered page to serve (sitesrv did not render one at setup)"
        return None

    def problem(self, server, ctx, resp):
        if resp.status != 200:
            return statusProblem(resp, 200)
        if server.name == "sitesrv":
            if not resp.body:
                return "rendered an empty page"
            if self.page in ctx.rendered and resp.body != ctx.rendered[self.page]:
                return "rendered other bytes than at setup"
            return None
        if resp.body != ctx.rendered[self.page]:
            return "body differs from the page sitesrv rendered"
        return None


class RevalidateScenario(Scenario):
    """If-Modified-Since with the Last-Modified that this server itself sent for the file."""

    def unsupported(self, server, ctx):
        if not ctx.lastModified.get(server.name):
            return "sent no Last-Modified for %s" % self.path
        return None

    def requestHeaders(self, server, ctx):
        return ["If-Modified-Since: " + ctx.lastModified[server.name]]

    def problem(self, server, ctx, resp):
        if resp.status != 304:
            return statusProblem(resp, 304)
        return None if not resp.body else "304 with a body"


class RangeScenario(Scenario):
    """A single range from the start of the file: 206 with exactly those bytes."""

    def __init__(self, name, title, path, first, last):
        super().__init__(name, title, path, ["Range: bytes=%d-%d" % (first, last)])
        self.first, self.last = first, last

    def problem(self, server, ctx, resp):
        if resp.status != 206:
            return statusProblem(resp, 206)
        data = ctx.expected[self.path]
        want = "bytes %d-%d/%d" % (self.first, self.last, len(data))
        if resp.headers.get("content-range") != want:
            return "Content-Range %r, expected %r" % (resp.headers.get("content-range"), want)
        if resp.body != data[self.first:self.last + 1]:
            return "range body differs from the file's bytes"
        return None


class ListingScenario(Scenario):
    """Each server's own HTML listing; only that every entry appears is checked, since the
    formats differ (nginx and lighttpd add sizes and dates, sitesrv and h2o list names)."""

    def problem(self, server, ctx, resp):
        if resp.status != 200:
            return statusProblem(resp, 200)
        missing = [n for n in benchsite.listingNames() if n.encode() not in resp.body]
        return "listing lacks %d of the entries" % len(missing) if missing else None


def allScenarios():
    robots = "/robots.txt"
    return [
        BodyScenario("robots-keepalive", "GET /robots.txt (102 B), keep-alive", robots),
        RedirectScenario("static-redirect", "GET /static, redirect to /static/", "/static",
                         note="sitesrv: 307 from its route table; peers: 301 for a directory "
                         "without a trailing slash"),
        BodyScenario("robots-close", "GET /robots.txt, Connection: close (new connection each)",
                     robots, ["Connection: close"]),
        HomeScenario("home", "GET / (home page, ~4 KB, ~20 actions)", "home",
                     note="sitesrv reads templates/home.html per request (and renders it, or "
                     "replays its memo of the same bytes); peers send its rendered bytes as a "
                     "static file"),
        HomeScenario("home-heavy", "GET / (heavy page, ~4.4 KB, ~240 actions)", "heavy",
                     note="as home, with a page of some 240 actions run"),
        HomeScenario("home-plain", "GET / (plain page, ~4.4 KB, no actions)", "plain",
                     note="as home, with the heavy page's output as a page without actions"),
        BodyScenario("static-1k", "GET /static/1k.txt (1 KiB file)", "/static/1k.txt"),
        BodyScenario("static-64k", "GET /static/64k.bin (64 KiB file)", "/static/64k.bin"),
        BodyScenario("static-1m", "GET /static/1m.bin (1 MiB file)", "/static/1m.bin"),
        RevalidateScenario("revalidate-304", "GET /static/1k.txt, If-Modified-Since -> 304",
                           "/static/1k.txt"),
        RangeScenario("range-64k", "GET /static/64k.bin, Range: bytes=0-99 -> 206",
                      "/static/64k.bin", 0, 99),
        ListingScenario("listing-dir50", "GET /static/dir50/ (listing of 50 entries)",
                        "/static/dir50/", note="each server's own listing format"),
    ]
