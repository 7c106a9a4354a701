// Runtime basics: texts, init reference count, random numbers, pools.
#include <sys/random.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <strings.h>

#include "PjMediaCore/pjlib.h"

// ---------------------------------------------------------------- strings
extern "C" pj_str_t pj_str(char* str)
{
    // The result borrows str without copying it, so str has to outlive the pj_str_t. Null becomes
    // an empty string with a null pointer.
    pj_str_t s{str, str ? static_cast<pj_ssize_t>(std::strlen(str)) : 0};
    return s;
}

namespace {
// Compares the common prefix first and lets the length decide only on a tie. Example: "ab" and
// "abc" agree over n = 2 bytes, so the shorter one sorts first and the result is -1; "b" against
// "abc" is settled by the first byte. Callers may rely on the sign only, not on the size of the
// result.
int CmpLen(const char* a, pj_ssize_t alen, const char* b, pj_ssize_t blen, bool icase)
{
    const pj_ssize_t n = alen < blen ? alen : blen;
    int r = 0;
    // With n at 0 nothing is read, which is what lets empty strings carry a null pointer.
    if (n > 0) r = icase ? strncasecmp(a, b, static_cast<size_t>(n)) : std::memcmp(a, b, static_cast<size_t>(n));
    if (r != 0) return r;
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}
// Maps a null struct, a null pointer and a zero or negative slen to length 0, so the comparisons
// and pj_strdup need no checks of their own.
pj_ssize_t Len(const pj_str_t* s) { return s && s->ptr && s->slen > 0 ? s->slen : 0; }
}  // namespace

// Null and empty compare as equal. Neither string needs a terminator, since both lengths come from
// slen.
extern "C" int pj_strcmp(const pj_str_t* a, const pj_str_t* b)
{
    return CmpLen(a ? a->ptr : nullptr, Len(a), b ? b->ptr : nullptr, Len(b), false);
}
extern "C" int pj_stricmp(const pj_str_t* a, const pj_str_t* b)
{
    return CmpLen(a ? a->ptr : nullptr, Len(a), b ? b->ptr : nullptr, Len(b), true);
}
extern "C" int pj_strcmp2(const pj_str_t* a, const char* b)
{
    return CmpLen(a ? a->ptr : nullptr, Len(a), b, b ? static_cast<pj_ssize_t>(std::strlen(b)) : 0, false);
}
extern "C" int pj_stricmp2(const pj_str_t* a, const char* b)
{
    return CmpLen(a ? a->ptr : nullptr, Len(a), b, b ? static_cast<pj_ssize_t>(std::strlen(b)) : 0, true);
}

// ---------------------------------------------------------------- init
namespace {
std::mutex g_initMutex;
// Guarded by g_initMutex.
int g_initCount = 0;
}  // namespace

// Calls may be nested: two calls followed by one pj_shutdown leave the count at 1.
extern "C" pj_status_t pj_init(void)
{
    std::lock_guard<std::mutex> lock(g_initMutex);
    ++g_initCount;
    return PJ_SUCCESS;
}

extern "C" void pj_shutdown(void)
{
    std::lock_guard<std::mutex> lock(g_initMutex);
    // A surplus call is ignored, so the count cannot go below zero.
    if (g_initCount > 0) --g_initCount;
}

extern "C" pj_status_t pjlib_util_init(void)
{
    return PJ_SUCCESS;
}

// ---------------------------------------------------------------- random
namespace {
std::mutex g_randMutex;
// Call with g_randMutex held, because drawing a number changes the generator's state. The
// generator is built and seeded on the first call.
std::mt19937& Rng()
{
    static std::mt19937 rng = [] {
        unsigned seed = 0;
        // A short read and the error value -1 both differ from the full size, so either one falls
        // back to random_device.
        if (getrandom(&seed, sizeof(seed), 0) != sizeof(seed)) seed = static_cast<unsigned>(std::random_device{}());
        return std::mt19937(seed);
    }();
    return rng;
}
}  // namespace

extern "C" int pj_rand(void)
{
    std::lock_guard<std::mutex> lock(g_randMutex);
    // The mask clears the top bit, so the result lies in 0 to 0x7FFFFFFF and is never negative.
    return static_cast<int>(Rng()() & 0x7FFFFFFFu);
}

extern "C" void pj_srand(unsigned seed)
{
    std::lock_guard<std::mutex> lock(g_randMutex);
    // The same seed repeats the same sequence, but all threads draw from this one generator, so
    // each sees only its share.
    Rng().seed(seed);
}

// ---------------------------------------------------------------- pools
// A pool is a chain of blocks; memory is handed out from the last block and
// only released with the whole pool.
namespace {
// The header sits at the start of its own allocation and the usable bytes follow at offset
// kHeader. used never exceeds size, and next is null in the last block.
struct Block {
    Block* next;
    pj_size_t size;  // usable bytes after the header
    pj_size_t used;
};
constexpr pj_size_t kAlign = 8;
// Rounds the header up to a multiple of kAlign, which must be a power of two for this mask. A
// 24-byte Block stays at 24, a 12-byte one becomes 16.
constexpr pj_size_t kHeader = (sizeof(Block) + kAlign - 1) & ~(kAlign - 1);
}  // namespace

// Allocated apart from its blocks. Allocation changes the pool without a lock, so one pool must
// not be used by two threads at once.
struct pj_pool_t {
    char name[32];
    pj_pool_factory* factory;
    pj_size_t increment;
    pj_pool_callback* callback;
    Block* first;
    Block* last;
    pj_size_t used;
};

namespace {
void* DefaultBlockAlloc(pj_pool_factory*, pj_size_t size) { return std::malloc(size); }
void DefaultBlockFree(pj_pool_factory*, void* mem, pj_size_t) { std::free(mem); }

Block* NewBlock(pj_pool_t* pool, pj_size_t size)
{
    // The limit keeps kHeader + size from overflowing.
    if (size > (static_cast<pj_size_t>(1) << 40)) return nullptr;
    void* mem = pool->factory->policy.block_alloc(pool->factory, kHeader + size);
    if (!mem) return nullptr;
    Block* b = static_cast<Block*>(mem);
    b->next = nullptr;
    b->size = size;
    b->used = 0;
    return b;
}

struct CachingLock {
    std::mutex m;
};

pj_caching_pool* AsCaching(pj_pool_factory* f)
{
    // Only caching pools install CachingCreate, so the cast is known to hold.
    return reinterpret_cast<pj_caching_pool*>(f);
}

pj_pool_t* CachingCreate(pj_pool_factory* f, const char* name, pj_size_t initial, pj_size_t increment,
                         pj_pool_callback* cb);
void CachingRelease(pj_pool_factory* f, pj_pool_t* pool);

// Builds the pool without registering it with the factory; CachingCreate does that afterwards. An
// initial size of 0 means 256 bytes, and a missing callback is taken from the factory's policy.
pj_pool_t* CreatePlain(pj_pool_factory* f, const char* name, pj_size_t initial, pj_size_t increment,
                       pj_pool_callback* cb)
{
    pj_pool_t* pool = static_cast<pj_pool_t*>(std::calloc(1, sizeof(pj_pool_t)));
    if (!pool) return nullptr;
    // At most 31 characters are copied; calloc has already zeroed the last byte, so a long name
    // stays terminated.
    std::strncpy(pool->name, name ? name : "pool", sizeof(pool->name) - 1);
    pool->factory = f;
    pool->increment = increment;
    pool->callback = cb ? cb : f->policy.callback;
    // The factory must be set before this, as NewBlock allocates through it.
    pool->first = pool->last = NewBlock(pool, initial ? initial : 256);
    if (!pool->first) {
        std::free(pool);
        return nullptr;
    }
    return pool;
}

void ReleasePlain(pj_pool_t* pool)
{
    for (Block* b = pool->first; b;) {
        // The link lives inside the block, so it is read before the block is freed.
        Block* n = b->next;
        pool->factory->policy.block_free(pool->factory, b, kHeader + b->size);
        b = n;
    }
    std::free(pool);
}

// Counts whole blocks with their headers, not the bytes handed out. The caching pool uses this
// figure for used_size.
pj_size_t BlockBytes(pj_pool_t* pool)
{
    pj_size_t n = 0;
    for (Block* b = pool->first; b; b = b->next) n += kHeader + b->size;
    return n;
}

// Every pool of a caching pool is linked so that destroying the factory frees them all.
struct PoolLink {
    pj_pool_t* pool;
    PoolLink* next;
};

// Hangs behind the caching pool's lock pointer. The mutex guards the list and the usage counters.
struct CachingState {
    std::mutex m;
    PoolLink* pools = nullptr;
};

pj_pool_t* CachingCreate(pj_pool_factory* f, const char* name, pj_size_t initial, pj_size_t increment,
                         pj_pool_callback* cb)
{
    pj_caching_pool* cp = AsCaching(f);
    pj_pool_t* pool = CreatePlain(f, name, initial, increment, cb);
    if (!pool) return nullptr;
    auto* st = static_cast<CachingState*>(cp->lock);
    auto* link = new PoolLink{pool, nullptr};
    std::lock_guard<std::mutex> lock(st->m);
    link->next = st->pools;
    st->pools = link;
    ++cp->used_count;
    cp->used_size += BlockBytes(pool);
    if (cp->used_size > cp->peak_used_size) cp->peak_used_size = cp->used_size;
    return pool;
}

void CachingRelease(pj_pool_factory* f, pj_pool_t* pool)
{
    pj_caching_pool* cp = AsCaching(f);
    auto* st = static_cast<CachingState*>(cp->lock);
    {
        std::lock_guard<std::mutex> lock(st->m);
        // Walking by the address of each link lets the first entry be unlinked like all others.
        for (PoolLink** pp = &st->pools; *pp; pp = &(*pp)->next) {
            if ((*pp)->pool == pool) {
                PoolLink* dead = *pp;
                *pp = dead->next;
                delete dead;
                break;
            }
        }
        --cp->used_count;
        const pj_size_t bytes = BlockBytes(pool);
        // Clamped because the size is unsigned and would wrap below zero.
        cp->used_size = cp->used_size >= bytes ? cp->used_size - bytes : 0;
    }
    // Freed after the lock is dropped, so the policy's block_free does not run under the mutex.
    ReleasePlain(pool);
}
}  // namespace

extern "C" {
pj_pool_factory_policy pj_pool_factory_default_policy = {&DefaultBlockAlloc, &DefaultBlockFree, nullptr, 0};

// The policy is copied, so the caller's struct may go away. Do not call this on a pool in use: the
// memset drops the pointer to its state.
void pj_caching_pool_init(pj_caching_pool* cp, const pj_pool_factory_policy* policy, pj_size_t max_capacity)
{
    if (!cp) return;
    std::memset(cp, 0, sizeof(*cp));
    cp->factory.policy = policy ? *policy : pj_pool_factory_default_policy;
    if (!cp->factory.policy.block_alloc) cp->factory.policy.block_alloc = &DefaultBlockAlloc;
    if (!cp->factory.policy.block_free) cp->factory.policy.block_free = &DefaultBlockFree;
    cp->factory.create_pool = &CachingCreate;
    cp->factory.release_pool = &CachingRelease;
    cp->max_capacity = max_capacity;
    cp->lock = new CachingState;
}

// Frees the pools that were not released, so pointers to them and their memory become invalid. The
// mutex is not taken, so no other thread may still use the factory. Clearing lock makes a second
// call do nothing.
void pj_caching_pool_destroy(pj_caching_pool* cp)
{
    if (!cp || !cp->lock) return;
    auto* st = static_cast<CachingState*>(cp->lock);
    PoolLink* l = st->pools;
    st->pools = nullptr;
    while (l) {
        PoolLink* n = l->next;
        ReleasePlain(l->pool);
        delete l;
        l = n;
    }
    delete st;
    cp->lock = nullptr;
    cp->used_count = 0;
    cp->used_size = 0;
}

pj_pool_t* pj_pool_create(pj_pool_factory* factory, const char* name, pj_size_t initial_size,
                          pj_size_t increment_size, pj_pool_callback* callback)
{
    if (!factory || !factory->create_pool) return nullptr;
    return factory->create_pool(factory, name, initial_size, increment_size, callback);
}

void pj_pool_release(pj_pool_t* pool)
{
    if (!pool) return;
    if (pool->factory->release_pool)
        pool->factory->release_pool(pool->factory, pool);
    else
        ReleasePlain(pool);
}

void* pj_pool_alloc(pj_pool_t* pool, pj_size_t size)
{
    if (!pool) return nullptr;
    if (size > (static_cast<pj_size_t>(1) << 40)) return nullptr;
    // Rounds up to a multiple of 8, so 13 takes 16 bytes and the next offset stays aligned. A size
    // of 0 yields a pointer but uses no space.
    size = (size + kAlign - 1) & ~(kAlign - 1);
    Block* b = pool->last;
    if (b->size - b->used < size) {
        // An increment of 0 makes a pool of fixed size: it reports through the callback and does
        // not grow.
        if (pool->increment == 0) {
            if (pool->callback) pool->callback(pool, size);
            return nullptr;
        }
        pj_size_t n = pool->increment;
        // Takes the smallest multiple of the increment that fits: 2504 bytes with an increment of
        // 1000 give a block of 3000.
        if (n < size) n = ((size + pool->increment - 1) / pool->increment) * pool->increment;
        Block* nb = NewBlock(pool, n);
        if (!nb) {
            if (pool->callback) pool->callback(pool, size);
            return nullptr;
        }
        // What was left in the old block stays unused until the pool is released.
        b->next = nb;
        pool->last = b = nb;
        // The create function identifies a caching pool. The amount added equals what BlockBytes
        // will count for this block, so a release subtracts the same sum.
        if (pool->factory->create_pool == &CachingCreate) {
            pj_caching_pool* cp = AsCaching(pool->factory);
            std::lock_guard<std::mutex> lock(static_cast<CachingState*>(cp->lock)->m);
            cp->used_size += kHeader + n;
            if (cp->used_size > cp->peak_used_size) cp->peak_used_size = cp->used_size;
        }
    }
    void* p = reinterpret_cast<char*>(b) + kHeader + b->used;
    b->used += size;
    pool->used += size;
    return p;
}

void* pj_pool_zalloc(pj_pool_t* pool, pj_size_t size)
{
    void* p = pj_pool_alloc(pool, size);
    if (p) std::memset(p, 0, size);
    return p;
}

void* pj_pool_calloc(pj_pool_t* pool, pj_size_t count, pj_size_t elem)
{
    // Dividing first detects an overflow before it happens. With a 64-bit size, 2^62 elements of 8
    // bytes would wrap to 0.
    if (elem != 0 && count > static_cast<pj_size_t>(-1) / elem) return nullptr;
    return pj_pool_zalloc(pool, count * elem);
}

const char* pj_pool_getobjname(const pj_pool_t* pool)
{
    return pool ? pool->name : "";
}

pj_size_t pj_pool_get_used_size(pj_pool_t* pool)
{
    return pool ? pool->used : 0;
}

// src must not be dst itself, as dst->ptr is replaced before src->ptr is read. When memory runs
// out, dst is left empty with a null pointer.
pj_str_t* pj_strdup(pj_pool_t* pool, pj_str_t* dst, const pj_str_t* src)
{
    const pj_ssize_t n = Len(src);
    dst->slen = 0;
    // The extra byte holds a terminator that slen does not count, so the copy also works as a C
    // string.
    dst->ptr = static_cast<char*>(pj_pool_alloc(pool, static_cast<pj_size_t>(n) + 1));
    if (!dst->ptr) return dst;
    if (n) std::memcpy(dst->ptr, src->ptr, static_cast<size_t>(n));
    dst->ptr[n] = '\0';
    dst->slen = n;
    return dst;
}

pj_str_t* pj_strdup2(pj_pool_t* pool, pj_str_t* dst, const char* src)
{
    pj_str_t s = pj_str(const_cast<char*>(src));
    return pj_strdup(pool, dst, &s);
}
}  // extern "C"
