// SDP parser and printer (RFC 4566). Every field is checked before use; all
// texts of a parsed session point into one copy of the input in the pool.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "PjMediaCore/pjmedia_sdp.h"

namespace {

// Parses SDP text into pool-allocated structures, prints them back, deep-copies them and
// interprets common attributes. The parser copies the input once, walks it line by line and hands
// each value to a helper as a cursor, a pair of pointers that the helper receives by value and
// moves forward. The resulting strings are unterminated slices of that copy, so they depend on the
// pool; cloning gives the strings their own memory. The attribute readers reuse the same token and
// number helpers on a stored value, and their results point into that attribute.
struct Cursor {
    const char* p;
    const char* end;
};

// Makes a slice without copying; the cast is there because pj_str_t holds a non-const pointer, and
// the text must still be treated as read-only.
pj_str_t Str(const char* p, const char* e)
{
    pj_str_t s{const_cast<char*>(p), static_cast<pj_ssize_t>(e - p)};
    return s;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Next token separated by spaces; false at the end.
bool Token(Cursor& c, pj_str_t& out)
{
    while (c.p < c.end && IsSpace(*c.p)) ++c.p;
    // At the end of the line out is left untouched, so callers must test the result before using
    // it.
    if (c.p >= c.end) return false;
    const char* s = c.p;
    while (c.p < c.end && !IsSpace(*c.p)) ++c.p;
    out = Str(s, c.p);
    return true;
}

// Trims blanks at both ends. An empty rest gives length 0 with a valid pointer.
pj_str_t Rest(Cursor& c)
{
    while (c.p < c.end && IsSpace(*c.p)) ++c.p;
    const char* e = c.end;
    while (e > c.p && IsSpace(e[-1])) --e;
    return Str(c.p, e);
}

// Accepts plain decimal digits, without sign or blanks, up to max; out is written only on success.
// Twenty digits are enough for the largest 64-bit value.
bool Number64(const pj_str_t& s, pj_uint64_t max, pj_uint64_t& out)
{
    if (s.slen <= 0 || s.slen > 20) return false;
    pj_uint64_t v = 0;
    for (pj_ssize_t i = 0; i < s.slen; ++i) {
        const char ch = s.ptr[i];
        if (ch < '0' || ch > '9') return false;
        const unsigned d = unsigned(ch - '0');
        // Tests before multiplying, so v cannot overflow. With max 255 and v 25, a digit 5 passes
        // since 25 <= 250 / 10, while a 6 fails since 25 > 249 / 10 = 24. max must be at least 9,
        // or max - d would wrap.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

bool Number(const pj_str_t& s, unsigned max, unsigned& out)
{
    pj_uint64_t v;
    if (!Number64(s, max, v)) return false;
    out = static_cast<unsigned>(v);
    return true;
}

// Splits at the first occurrence of ch: head before, tail after (tail empty and
// false when ch is absent).
bool SplitAt(const pj_str_t& s, char ch, pj_str_t& head, pj_str_t& tail)
{
    // The end is taken before head is written, because callers may pass the same string as s and
    // head.
    const char* e = s.ptr + s.slen;
    const char* p = static_cast<const char*>(std::memchr(s.ptr, ch, static_cast<size_t>(s.slen)));
    if (!p) {
        head = s;
        tail = Str(e, e);
        return false;
    }
    head = Str(s.ptr, p);
    tail = Str(p + 1, e);
    return true;
}

// Reads network type, address type and address, where the address may carry a TTL and a count: an
// address ending in /127/3 gives ttl 127 and no_addr 3. The output pointer is set only once
// everything has passed.
pj_status_t ParseConn(pj_pool_t* pool, Cursor c, pjmedia_sdp_conn** out)
{
    auto* conn = static_cast<pjmedia_sdp_conn*>(pj_pool_zalloc(pool, sizeof(pjmedia_sdp_conn)));
    if (!conn) return PJ_ENOMEM;
    pj_str_t addr, extra;
    if (!Token(c, conn->net_type) || !Token(c, conn->addr_type) || !Token(c, addr) || Token(c, extra))
        return PJMEDIA_SDP_EINCONN;
    pj_str_t ttl, rest;
    // Without a slash the tail is empty, so ttl and no_addr keep the zero from the allocation,
    // which the printer takes as absent.
    SplitAt(addr, '/', conn->addr, ttl);
    if (conn->addr.slen <= 0) return PJMEDIA_SDP_EINCONN;
    if (ttl.slen > 0) {
        pj_str_t num;
        SplitAt(ttl, '/', ttl, num);
        unsigned v;
        if (!Number(ttl, 255, v)) return PJMEDIA_SDP_EINCONN;
        conn->ttl = static_cast<pj_uint8_t>(v);
        if (num.slen > 0) {
            if (!Number(num, 255, v)) return PJMEDIA_SDP_EINCONN;
            conn->no_addr = static_cast<pj_uint8_t>(v);
        }
    }
    (void)rest;
    *out = conn;
    return PJ_SUCCESS;
}

pj_status_t ParseBandw(pj_pool_t* pool, Cursor c, unsigned& count, pjmedia_sdp_bandw** arr)
{
    // Tested before the slot at arr[count] is used; count grows only after the entry is complete.
    if (count >= PJMEDIA_MAX_SDP_BANDW) return PJMEDIA_SDP_ETOOMANY;
    auto* b = static_cast<pjmedia_sdp_bandw*>(pj_pool_zalloc(pool, sizeof(pjmedia_sdp_bandw)));
    if (!b) return PJ_ENOMEM;
    pj_str_t all = Rest(c), val;
    unsigned v;
    // "AS:64" gives modifier "AS" and value 64. A missing colon, an empty modifier or a value
    // beyond 32 bits fails the line.
    if (!SplitAt(all, ':', b->modifier, val) || b->modifier.slen <= 0 || !Number(val, 0xFFFFFFFFu, v))
        return PJMEDIA_SDP_EINSDP;
    b->value = v;
    arr[count++] = b;
    return PJ_SUCCESS;
}

pj_status_t ParseAttr(pj_pool_t* pool, Cursor c, unsigned& count, pjmedia_sdp_attr** arr)
{
    if (count >= PJMEDIA_MAX_SDP_ATTR) return PJMEDIA_SDP_ETOOMANY;
    auto* a = static_cast<pjmedia_sdp_attr*>(pj_pool_zalloc(pool, sizeof(pjmedia_sdp_attr)));
    if (!a) return PJ_ENOMEM;
    // Attribute values may hold spaces; only the line's trailing blanks go.
    const char* e = c.end;
    while (e > c.p && IsSpace(e[-1])) --e;
    pj_str_t all = Str(c.p, e);
    // Only the first colon splits, so "ssrc:1 cname:x" keeps "1 cname:x" as its value. An
    // attribute without a colon, such as "sendrecv", gets an empty value and is still valid.
    SplitAt(all, ':', a->name, a->value);
    if (a->name.slen <= 0) return PJMEDIA_SDP_EINATTR;
    for (pj_ssize_t i = 0; i < a->name.slen; ++i)
        if (IsSpace(a->name.ptr[i])) return PJMEDIA_SDP_EINATTR;
    arr[count++] = a;
    return PJ_SUCCESS;
}

// Reads "audio 5004/2 RTP/AVP 0 96" as media, port 5004 with count 2, transport and two formats.
// The formats stay text, since not every transport uses payload numbers.
pj_status_t ParseMedia(pj_pool_t* pool, Cursor c, pjmedia_sdp_media** out)
{
    auto* m = static_cast<pjmedia_sdp_media*>(pj_pool_zalloc(pool, sizeof(pjmedia_sdp_media)));
    if (!m) return PJ_ENOMEM;
    pj_str_t port, pcount;
    if (!Token(c, m->desc.media) || !Token(c, port) || !Token(c, m->desc.transport)) return PJMEDIA_SDP_EINMEDIA;
    pj_str_t portNum;
    unsigned v;
    // SplitAt fills portNum whether or not there is a slash; a port_count of 0 means that none was
    // given.
    if (SplitAt(port, '/', portNum, pcount)) {
        if (!Number(pcount, 65535, v) || v == 0) return PJMEDIA_SDP_EINMEDIA;
        m->desc.port_count = v;
    }
    if (!Number(portNum, 65535, v)) return PJMEDIA_SDP_EINMEDIA;
    m->desc.port = static_cast<pj_uint16_t>(v);
    pj_str_t fmt;
    while (Token(c, fmt)) {
        if (m->desc.fmt_count >= PJMEDIA_MAX_SDP_FMT) return PJMEDIA_SDP_ETOOMANY;
        m->desc.fmt[m->desc.fmt_count++] = fmt;
    }
    // A media line must list at least one format, so code using a parsed media can read fmt[0].
    if (m->desc.fmt_count == 0) return PJMEDIA_SDP_ENOFMT;
    *out = m;
    return PJ_SUCCESS;
}

// Requires exactly six fields. The id and version are read as 64-bit numbers because NTP
// timestamps, often used here, exceed 32 bits.
pj_status_t ParseOrigin(pjmedia_sdp_session* s, Cursor c)
{
    pj_str_t id, ver, extra;
    if (!Token(c, s->origin.user) || !Token(c, id) || !Token(c, ver) || !Token(c, s->origin.net_type) ||
        !Token(c, s->origin.addr_type) || !Token(c, s->origin.addr) || Token(c, extra))
        return PJMEDIA_SDP_EINORIGIN;
    if (!Number64(id, ~pj_uint64_t(0), s->origin.id) || !Number64(ver, ~pj_uint64_t(0), s->origin.version))
        return PJMEDIA_SDP_EINORIGIN;
    return PJ_SUCCESS;
}

}  // namespace

// Goes through the lines once. The version must come first; origin, name and time may follow in
// any order but must all be present at the end. The first error stops the parse and leaves p_sdp
// null, while memory already taken stays with the pool.
extern "C" pj_status_t pjmedia_sdp_parse(pj_pool_t* pool, char* buf, pj_size_t len, pjmedia_sdp_session** p_sdp)
{
    if (!pool || !p_sdp || (!buf && len)) return PJ_EINVAL;
    *p_sdp = nullptr;
    if (len == 0) return PJMEDIA_SDP_EINSDP;
    // Texts of more than 1 MiB are turned away before anything is allocated.
    if (len > 1024 * 1024) return PJMEDIA_SDP_ETOOMANY;
    // One copy that the session's texts point into; the caller's text is left alone.
    char* text = static_cast<char*>(pj_pool_alloc(pool, len + 1));
    auto* s = static_cast<pjmedia_sdp_session*>(pj_pool_zalloc(pool, sizeof(pjmedia_sdp_session)));
    if (!text || !s) return PJ_ENOMEM;
    std::memcpy(text, buf, len);
    text[len] = '\0';

    bool haveV = false, haveO = false, haveS = false, haveT = false;
    pjmedia_sdp_media* media = nullptr;
    const char* p = text;
    const char* end = text + len;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        // Lines may end in LF or CRLF, and the last one may have no line end at all.
        const char* le = nl ? nl : end;
        const char* next = nl ? nl + 1 : end;
        if (le > p && le[-1] == '\r') --le;
        if (le == p) {  // blank line
            p = next;
            continue;
        }
        // Guarantees a lower-case type letter and an equals sign, so the cursor can start at p +
        // 2; an empty value is left to the field's own parser.
        if (le - p < 2 || p[1] != '=' || p[0] < 'a' || p[0] > 'z') return PJMEDIA_SDP_EINSDP;
        const char type = p[0];
        Cursor c{p + 2, le};
        if (!haveV && type != 'v') return PJMEDIA_SDP_EINVER;
        pj_status_t st = PJ_SUCCESS;
        switch (type) {
        case 'v': {
            pj_str_t v = Rest(c);
            // Also refuses a second version line.
            if (haveV || pj_strcmp2(&v, "0") != 0) return PJMEDIA_SDP_EINVER;
            haveV = true;
            break;
        }
        case 'o':
            // Once a media section has begun, session-level fields are no longer accepted.
            if (haveO || media) return PJMEDIA_SDP_EINORIGIN;
            st = ParseOrigin(s, c);
            haveO = true;
            break;
        case 's':
            if (haveS || media) return PJMEDIA_SDP_EINNAME;
            // The name is taken as it stands, blanks included, and may be empty.
            s->name = Str(c.p, c.end);
            haveS = true;
            break;
        case 'c':
            // media decides where a line belongs: null means the session, otherwise the most
            // recent media section. The lines b and a follow the same rule.
            if (media) {
                if (media->conn) return PJMEDIA_SDP_EINCONN;
                st = ParseConn(pool, c, &media->conn);
            } else {
                if (s->conn) return PJMEDIA_SDP_EINCONN;
                st = ParseConn(pool, c, &s->conn);
            }
            break;
        case 'b':
            st = media ? ParseBandw(pool, c, media->bandw_count, media->bandw)
                       : ParseBandw(pool, c, s->bandw_count, s->bandw);
            break;
        case 't': {
            if (media) return PJMEDIA_SDP_EINTIME;
            pj_str_t a, b, extra;
            if (!Token(c, a) || !Token(c, b) || Token(c, extra)) return PJMEDIA_SDP_EINTIME;
            pj_uint64_t start, stop;
            // Checks further time lines as strictly as the first, although only the first is
            // stored.
            if (!Number64(a, ~pj_uint64_t(0), start) || !Number64(b, ~pj_uint64_t(0), stop)) return PJMEDIA_SDP_EINTIME;
            if (!haveT) {  // further time lines are allowed and not modelled
                s->time.start = start;
                s->time.stop = stop;
            }
            haveT = true;
            break;
        }
        case 'a':
            st = media ? ParseAttr(pool, c, media->attr_count, media->attr)
                       : ParseAttr(pool, c, s->attr_count, s->attr);
            break;
        case 'm':
            if (s->media_count >= PJMEDIA_MAX_SDP_MEDIA) return PJMEDIA_SDP_ETOOMANY;
            st = ParseMedia(pool, c, &media);
            // media already points to the new section here, so the lines that follow attach to it.
            if (st == PJ_SUCCESS) s->media[s->media_count++] = media;
            break;
        // Such lines still had to pass the form check above, but their content is dropped and will
        // not appear when the session is printed.
        default:  // i, u, e, p, r, z, k and future types: not modelled
            break;
        }
        if (st != PJ_SUCCESS) return st;
        p = next;
    }
    // These can only be judged after the last line, as the fields have no fixed order among
    // themselves.
    if (!haveV) return PJMEDIA_SDP_EINVER;
    if (!haveO) return PJMEDIA_SDP_EINORIGIN;
    if (!haveS) return PJMEDIA_SDP_EINNAME;
    if (!haveT) return PJMEDIA_SDP_EINTIME;
    *p_sdp = s;
    return PJ_SUCCESS;
}

namespace {

// Appends text to a fixed buffer. A piece is written whole or not at all, and the first that does
// not fit blocks everything after it, so callers test ok once at the end.
struct Writer {
    char* buf;
    pj_size_t size;
    pj_size_t len = 0;
    bool ok = true;
    void Add(const char* p, pj_size_t n)
    {
        // Without this, a short piece could still fit after a longer one had failed and leave a
        // gap in the text.
        if (!ok) return;
        if (len + n > size) {
            ok = false;
            return;
        }
        std::memcpy(buf + len, p, n);
        len += n;
    }
    void Add(const char* s) { Add(s, std::strlen(s)); }
    void Add(const pj_str_t& s)
    {
        // Skips empty strings, whose pointer may be null.
        if (s.slen > 0) Add(s.ptr, static_cast<pj_size_t>(s.slen));
    }
    void Num(pj_uint64_t v)
    {
        // The largest 64-bit number has 20 digits, so 24 bytes also hold the terminator.
        char t[24];
        const int n = std::snprintf(t, sizeof(t), "%llu", static_cast<unsigned long long>(v));
        Add(t, static_cast<pj_size_t>(n));
    }
};

void PrintConn(Writer& w, const pjmedia_sdp_conn* c)
{
    if (!c) return;
    w.Add("c=");
    w.Add(c->net_type);
    w.Add(" ");
    w.Add(c->addr_type);
    w.Add(" ");
    w.Add(c->addr);
    // The two numbers are told apart by position, so a count without a TTL still prints the TTL:
    // no_addr 3 with ttl 0 gives "/0/3".
    if (c->ttl || c->no_addr) {
        w.Add("/");
        w.Num(c->ttl);
        if (c->no_addr) {
            w.Add("/");
            w.Num(c->no_addr);
        }
    }
    w.Add("\r\n");
}

void PrintBandw(Writer& w, unsigned n, pjmedia_sdp_bandw* const* b)
{
    for (unsigned i = 0; i < n && i < PJMEDIA_MAX_SDP_BANDW; ++i) {
        w.Add("b=");
        w.Add(b[i]->modifier);
        w.Add(":");
        w.Num(b[i]->value);
        w.Add("\r\n");
    }
}

void PrintAttrs(Writer& w, unsigned n, pjmedia_sdp_attr* const* a)
{
    for (unsigned i = 0; i < n && i < PJMEDIA_MAX_SDP_ATTR; ++i) {
        w.Add("a=");
        w.Add(a[i]->name);
        // An empty value prints without the colon, so a flag such as "a=sendrecv" comes out as it
        // was read.
        if (a[i]->value.slen > 0) {
            w.Add(":");
            w.Add(a[i]->value);
        }
        w.Add("\r\n");
    }
}

}  // namespace

// Writes the lines in the order SDP prescribes, whatever order the parser met them in. Returns the
// length without the terminator, or -1 if the text does not fit.
extern "C" int pjmedia_sdp_print(const pjmedia_sdp_session* s, char* buf, pj_size_t size)
{
    if (!s || !buf || size == 0) return -1;
    Writer w{buf, size};
    w.Add("v=0\r\no=");
    w.Add(s->origin.user);
    w.Add(" ");
    w.Num(s->origin.id);
    w.Add(" ");
    w.Num(s->origin.version);
    w.Add(" ");
    w.Add(s->origin.net_type);
    w.Add(" ");
    w.Add(s->origin.addr_type);
    w.Add(" ");
    w.Add(s->origin.addr);
    w.Add("\r\ns=");
    w.Add(s->name);
    w.Add("\r\n");
    PrintConn(w, s->conn);
    PrintBandw(w, s->bandw_count, s->bandw);
    w.Add("t=");
    w.Num(s->time.start);
    w.Add(" ");
    w.Num(s->time.stop);
    w.Add("\r\n");
    PrintAttrs(w, s->attr_count, s->attr);
    for (unsigned i = 0; i < s->media_count && i < PJMEDIA_MAX_SDP_MEDIA; ++i) {
        const pjmedia_sdp_media* m = s->media[i];
        w.Add("m=");
        w.Add(m->desc.media);
        w.Add(" ");
        w.Num(m->desc.port);
        // A count of 0 stands for no count in the input, so the slash is left out.
        if (m->desc.port_count) {
            w.Add("/");
            w.Num(m->desc.port_count);
        }
        w.Add(" ");
        w.Add(m->desc.transport);
        for (unsigned f = 0; f < m->desc.fmt_count && f < PJMEDIA_MAX_SDP_FMT; ++f) {
            w.Add(" ");
            w.Add(m->desc.fmt[f]);
        }
        w.Add("\r\n");
        PrintConn(w, m->conn);
        PrintBandw(w, m->bandw_count, m->bandw);
        PrintAttrs(w, m->attr_count, m->attr);
    }
    if (!w.ok) return -1;
    // Text that fills the buffer exactly is a success without a terminator; callers should go by
    // the returned length.
    if (w.len < size) buf[w.len] = '\0';
    return static_cast<int>(w.len);
}

namespace {
// Replaces the slice in dst with a copy from pool, and returns false when dst ends up with a null
// pointer.
bool Dup(pj_pool_t* pool, pj_str_t& dst, const pj_str_t& src)
{
    pj_strdup(pool, &dst, &src);
    return dst.ptr != nullptr;
}
// The structure copy brings over ttl and no_addr; the three strings then get their own memory. A
// null source gives null, the normal case when there is no connection line.
pjmedia_sdp_conn* CloneConn(pj_pool_t* pool, const pjmedia_sdp_conn* c)
{
    if (!c) return nullptr;
    auto* n = static_cast<pjmedia_sdp_conn*>(pj_pool_zalloc(pool, sizeof(pjmedia_sdp_conn)));
    if (!n) return nullptr;
    *n = *c;
    Dup(pool, n->net_type, c->net_type);
    Dup(pool, n->addr_type, c->addr_type);
    Dup(pool, n->addr, c->addr);
    return n;
}
// dst arrives holding the source's pointers from the caller's structure copy, so each used slot
// must be replaced or the copy would share attributes with the original.
bool CloneAttrs(pj_pool_t* pool, unsigned n, pjmedia_sdp_attr* const* src, pjmedia_sdp_attr** dst)
{
    for (unsigned i = 0; i < n; ++i) {
        dst[i] = static_cast<pjmedia_sdp_attr*>(pj_pool_zalloc(pool, sizeof(pjmedia_sdp_attr)));
        if (!dst[i] || !Dup(pool, dst[i]->name, src[i]->name) || !Dup(pool, dst[i]->value, src[i]->value)) return false;
    }
    return true;
}
bool CloneBandw(pj_pool_t* pool, unsigned n, pjmedia_sdp_bandw* const* src, pjmedia_sdp_bandw** dst)
{
    for (unsigned i = 0; i < n; ++i) {
        dst[i] = static_cast<pjmedia_sdp_bandw*>(pj_pool_zalloc(pool, sizeof(pjmedia_sdp_bandw)));
        if (!dst[i] || !Dup(pool, dst[i]->modifier, src[i]->modifier)) return false;
        // The entry is built from zeroed memory rather than a structure copy, so the number has to
        // be carried over by hand.
        dst[i]->value = src[i]->value;
    }
    return true;
}
}  // namespace

// Copies the structure first for its numbers and counts, then replaces the pointers level by level
// with copies from pool, so the clone can outlive the source's pool. A null result may leave
// partial copies in the pool.
extern "C" pjmedia_sdp_session* pjmedia_sdp_session_clone(pj_pool_t* pool, const pjmedia_sdp_session* s)
{
    if (!pool || !s) return nullptr;
    auto* n = static_cast<pjmedia_sdp_session*>(pj_pool_zalloc(pool, sizeof(pjmedia_sdp_session)));
    if (!n) return nullptr;
    *n = *s;
    Dup(pool, n->origin.user, s->origin.user);
    Dup(pool, n->origin.net_type, s->origin.net_type);
    Dup(pool, n->origin.addr_type, s->origin.addr_type);
    Dup(pool, n->origin.addr, s->origin.addr);
    Dup(pool, n->name, s->name);
    n->conn = CloneConn(pool, s->conn);
    if (!CloneBandw(pool, s->bandw_count, s->bandw, n->bandw) || !CloneAttrs(pool, s->attr_count, s->attr, n->attr))
        return nullptr;
    for (unsigned i = 0; i < s->media_count; ++i) {
        const pjmedia_sdp_media* m = s->media[i];
        auto* nm = static_cast<pjmedia_sdp_media*>(pj_pool_zalloc(pool, sizeof(pjmedia_sdp_media)));
        if (!nm) return nullptr;
        *nm = *m;
        Dup(pool, nm->desc.media, m->desc.media);
        Dup(pool, nm->desc.transport, m->desc.transport);
        // fmt is an array inside the media structure, so the slots already exist and only their
        // texts need copying.
        for (unsigned f = 0; f < m->desc.fmt_count; ++f) Dup(pool, nm->desc.fmt[f], m->desc.fmt[f]);
        nm->conn = CloneConn(pool, m->conn);
        if (!CloneBandw(pool, m->bandw_count, m->bandw, nm->bandw) ||
            !CloneAttrs(pool, m->attr_count, m->attr, nm->attr))
            return nullptr;
        // Stored only after the section is filled; until then the slot holds the source's pointer.
        n->media[i] = nm;
    }
    return n;
}

// ---------------------------------------------------------------- attributes
extern "C" pjmedia_sdp_attr* pjmedia_sdp_attr_find2(unsigned count, pjmedia_sdp_attr* const attr_array[],
                                                    const char* name, const pj_str_t* fmt)
{
    // Finds the first attribute with the given name, ignoring case. With fmt, the value must also
    // begin with that format, which picks the entry for one payload type.
    if (!attr_array || !name) return nullptr;
    for (unsigned i = 0; i < count; ++i) {
        pjmedia_sdp_attr* a = attr_array[i];
        if (!a || pj_stricmp2(&a->name, name) != 0) continue;
        if (!fmt) return a;
        // The length test keeps memcmp within the value, and the format must be followed by a
        // blank or the end: "9" matches "9 G722/8000" but not "96 opus/48000".
        if (a->value.slen >= fmt->slen && std::memcmp(a->value.ptr, fmt->ptr, static_cast<size_t>(fmt->slen)) == 0 &&
            (a->value.slen == fmt->slen || IsSpace(a->value.ptr[fmt->slen])))
            return a;
    }
    return nullptr;
}

extern "C" pjmedia_sdp_attr* pjmedia_sdp_media_find_attr2(const pjmedia_sdp_media* m, const char* name,
                                                          const pj_str_t* fmt)
{
    return m ? pjmedia_sdp_attr_find2(m->attr_count, m->attr, name, fmt) : nullptr;
}

// "96 opus/48000/2" gives pt "96", enc_name "opus", clock_rate 48000 and param "2". pt stays text
// but must be a number up to 127. On an error r may be partly filled.
extern "C" pj_status_t pjmedia_sdp_attr_get_rtpmap(const pjmedia_sdp_attr* attr, pjmedia_sdp_rtpmap* r)
{
    if (!attr || !r || pj_stricmp2(&attr->name, "rtpmap") != 0) return PJ_EINVAL;
    Cursor c{attr->value.ptr, attr->value.ptr + attr->value.slen};
    pj_str_t enc, extra;
    unsigned v;
    if (!Token(c, r->pt) || !Number(r->pt, 127, v) || !Token(c, enc) || Token(c, extra)) return PJMEDIA_SDP_EINRTPMAP;
    pj_str_t rate, rest;
    if (!SplitAt(enc, '/', r->enc_name, rate) || r->enc_name.slen <= 0) return PJMEDIA_SDP_EINRTPMAP;
    // rate is both input and head here, which SplitAt allows. Without a second slash param is
    // empty.
    SplitAt(rate, '/', rate, r->param);
    if (!Number(rate, 0xFFFFFFFFu, r->clock_rate) || r->clock_rate == 0) return PJMEDIA_SDP_EINRTPMAP;
    (void)rest;
    return PJ_SUCCESS;
}

extern "C" pj_status_t pjmedia_sdp_attr_get_fmtp(const pjmedia_sdp_attr* attr, pjmedia_sdp_fmtp* f)
{
    if (!attr || !f || pj_stricmp2(&attr->name, "fmtp") != 0) return PJ_EINVAL;
    Cursor c{attr->value.ptr, attr->value.ptr + attr->value.slen};
    if (!Token(c, f->fmt)) return PJMEDIA_SDP_EINFMTP;
    // The parameters are left unparsed, as their syntax depends on the codec; they may be empty.
    f->fmt_param = Rest(c);
    return PJ_SUCCESS;
}

extern "C" pj_status_t pjmedia_sdp_attr_get_rtcp(const pjmedia_sdp_attr* attr, pjmedia_sdp_rtcp_attr* r)
{
    if (!attr || !r || pj_stricmp2(&attr->name, "rtcp") != 0) return PJ_EINVAL;
    // Clears the address fields, so a value that holds just a port leaves them empty.
    std::memset(r, 0, sizeof(*r));
    Cursor c{attr->value.ptr, attr->value.ptr + attr->value.slen};
    pj_str_t port, extra;
    if (!Token(c, port) || !Number(port, 65535, r->port) || r->port == 0) return PJMEDIA_SDP_EINRTCP;
    // The address is optional, but once a network type appears the other two fields must follow
    // and nothing more.
    if (Token(c, r->net_type)) {
        if (!Token(c, r->addr_type) || !Token(c, r->addr) || Token(c, extra)) return PJMEDIA_SDP_EINRTCP;
    }
    return PJ_SUCCESS;
}

// Reads the SSRC and, for "1234 cname:abc", the name "abc". Other source attributes still succeed
// and leave cname empty, so callers must check its length.
extern "C" pj_status_t pjmedia_sdp_attr_get_ssrc(const pjmedia_sdp_attr* attr, pjmedia_sdp_ssrc_attr* s)
{
    if (!attr || !s || pj_stricmp2(&attr->name, "ssrc") != 0) return PJ_EINVAL;
    std::memset(s, 0, sizeof(*s));
    Cursor c{attr->value.ptr, attr->value.ptr + attr->value.slen};
    pj_str_t id, what;
    unsigned v;
    if (!Token(c, id) || !Number(id, 0xFFFFFFFFu, v)) return PJMEDIA_SDP_EINATTR;
    s->ssrc = v;
    pj_str_t rest = Rest(c), name, value;
    // Splits at the first colon, so further colons remain part of the name.
    if (SplitAt(rest, ':', name, value) && pj_stricmp2(&name, "cname") == 0) s->cname = value;
    (void)what;
    return PJ_SUCCESS;
}

namespace {
// Looks in the media section first and falls back to the session. Returns 0 when the attribute is
// absent, and -1 when it is not a whole number up to 10000: "20" gives 20, "20.5" gives -1.
int NumAttr(const pjmedia_sdp_session* s, const pjmedia_sdp_media* m, const char* name)
{
    const pjmedia_sdp_attr* a = pjmedia_sdp_media_find_attr2(m, name, nullptr);
    if (!a && s) a = pjmedia_sdp_attr_find2(s->attr_count, s->attr, name, nullptr);
    if (!a) return 0;
    // A copy of the slice, so trimming moves only local bounds and the attribute keeps its text.
    pj_str_t v = a->value;
    while (v.slen > 0 && IsSpace(v.ptr[v.slen - 1])) --v.slen;
    while (v.slen > 0 && IsSpace(v.ptr[0])) {
        ++v.ptr;
        --v.slen;
    }
    unsigned n;
    if (!Number(v, 10000, n)) return -1;
    return static_cast<int>(n);
}
}  // namespace

extern "C" int pjmedia_sdp_media_get_ptime(const pjmedia_sdp_session* s, const pjmedia_sdp_media* m)
{
    return NumAttr(s, m, "ptime");
}

extern "C" int pjmedia_sdp_media_get_maxptime(const pjmedia_sdp_session* s, const pjmedia_sdp_media* m)
{
    return NumAttr(s, m, "maxptime");
}

// A port of 0 means the stream is refused or switched off, whatever its attributes say. Otherwise
// a direction in the media section beats one at session level, and with neither the SDP default of
// both ways applies.
extern "C" pjmedia_dir pjmedia_sdp_media_get_dir(const pjmedia_sdp_session* s, const pjmedia_sdp_media* m)
{
    if (!m || m->desc.port == 0) return PJMEDIA_DIR_NONE;
    // Directions are seen from the side that wrote the SDP: its "sendonly" maps to encoding. If a
    // section holds several, the first in this table wins, not the first in the text.
    static const struct {
        const char* name;
        pjmedia_dir dir;
    } dirs[] = {{"sendrecv", PJMEDIA_DIR_ENCODING_DECODING},
                {"sendonly", PJMEDIA_DIR_ENCODING},
                {"recvonly", PJMEDIA_DIR_DECODING},
                {"inactive", PJMEDIA_DIR_NONE}};
    for (const auto& d : dirs)
        if (pjmedia_sdp_media_find_attr2(m, d.name, nullptr)) return d.dir;
    if (s)
        for (const auto& d : dirs)
            if (pjmedia_sdp_attr_find2(s->attr_count, s->attr, d.name, nullptr)) return d.dir;
    return PJMEDIA_DIR_ENCODING_DECODING;
}

// Mere presence counts, and only in the media section; there is no fallback to the session.
extern "C" pj_bool_t pjmedia_sdp_media_has_rtcp_mux(const pjmedia_sdp_media* m)
{
    return pjmedia_sdp_media_find_attr2(m, "rtcp-mux", nullptr) ? PJ_TRUE : PJ_FALSE;
}
