"""The bench site: one site root that sitesrv and every peer serve, built afresh on each run."""

import hashlib
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))

# The robots file is 102 bytes: small enough that a request measures the server's per-request
# work rather than copying.
ROBOTS_SIZE = 102
ROBOTS_TEXT = (b"User-agent: *\n"
               b"Disallow: /static/dir50/\n"
               b"Allow: /static/\n"
               b"Sitemap: http://127.0.0.1:8080/sitemap.xml\n")

# File name -> size. The names carry extensions every server maps to a media type by itself, so
# that no server sniffs content and all of them send the same kind of answer.
STATIC_FILES = {
    "1k.txt": 1024,
    "64k.bin": 64 * 1024,
    "1m.bin": 1024 * 1024,
}
LISTING_DIR = "dir50"
LISTING_FILES = 40  # plus LISTING_DIRS subdirectories: 50 entries
LISTING_DIRS = 10

# The page the peers serve in place of the rendered home page, at the site root so that it is
# no part of what sitesrv serves under /static/.
RENDERED_HOME = "rendered-home.html"

# The home pages of the scenarios, by name: the typical page (some twenty actions), a heavy
# one (some 230 actions in about 4 KB of output) and a plain one (the heavy page's output as
# it stands, no actions). sitesrv has one page file, so a scenario installs its page as
# templates/home.html before sitesrv is asked for it; the peers serve each rendering as a file.
HOME_PAGES = {"home": "home.html", "heavy": "home-heavy.html", "plain": "home-plain.html"}


def robotsBytes():
    padding = ROBOTS_SIZE - len(ROBOTS_TEXT) - len(b"# \n")
    text = ROBOTS_TEXT + b"# " + b"-" * padding + b"\n"
    assert len(text) == ROBOTS_SIZE
    return text


def patternBytes(size, seed):
    """Deterministic bytes that look random, so the run is repeatable and nothing compresses."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(b"%s-%d" % (seed, counter)).digest()
        counter += 1
    return bytes(out[:size])


def textBytes(size):
    line = b"The quick brown fox jumps over the lazy dog; sitesrv bench text.\n"
    return (line * (size // len(line) + 1))[:size]


def writeFile(path, data):
    with open(path, "wb") as f:
        f.write(data)


def buildSite(root):
    """Lays down templates/ and static/ under root; returns the bytes a client should receive
    for each path the scenarios request (the listing and home page excepted)."""
    if os.path.exists(root):
        shutil.rmtree(root)
    templates = os.path.join(root, "templates")
    static = os.path.join(root, "static")
    os.makedirs(templates)
    os.makedirs(os.path.join(static, LISTING_DIR))

    expected = {"/robots.txt": robotsBytes()}
    writeFile(os.path.join(templates, "robots.txt"), expected["/robots.txt"])
    installHomePage(root, "home")

    for name, size in STATIC_FILES.items():
        data = textBytes(size) if name.endswith(".txt") else patternBytes(size, name.encode())
        writeFile(os.path.join(static, name), data)
        expected["/static/" + name] = data

    listing = os.path.join(static, LISTING_DIR)
    for i in range(LISTING_FILES):
        writeFile(os.path.join(listing, "file-%02d.txt" % i), textBytes(100 + 37 * i))
    for i in range(LISTING_DIRS):
        os.mkdir(os.path.join(listing, "folder-%02d" % i))
    return expected


def listingNames():
    """The entry names a listing of the listing directory must show."""
    names = ["file-%02d.txt" % i for i in range(LISTING_FILES)]
    return names + ["folder-%02d" % i for i in range(LISTING_DIRS)]


def installHomePage(root, page):
    """Makes HOME_PAGES[page] the site's templates/home.html (sitesrv reads it on each request)."""
    shutil.copyfile(os.path.join(HERE, HOME_PAGES[page]), os.path.join(root, "templates", "home.html"))


def renderedName(page):
    """The file under the site root that holds sitesrv's rendering of the page, for the peers."""
    return RENDERED_HOME if page == "home" else "rendered-%s.html" % page


def storeRenderedHome(root, page, body):
    writeFile(os.path.join(root, renderedName(page)), body)
