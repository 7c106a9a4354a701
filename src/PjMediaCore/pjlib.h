#pragma once
// The project's own media core, runtime part: status codes, texts, pools, log,
// socket addresses, random numbers. C-style API with the names and meaning the
// engine already speaks (pj_*), so callers read like ordinary pjlib callers.
//
// Threads: every function here may be called from any thread unless stated.
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int pj_status_t;
typedef int pj_bool_t;
typedef int8_t pj_int8_t;
typedef uint8_t pj_uint8_t;
typedef int16_t pj_int16_t;
typedef uint16_t pj_uint16_t;
typedef int32_t pj_int32_t;
typedef uint32_t pj_uint32_t;
typedef int64_t pj_int64_t;
typedef uint64_t pj_uint64_t;
typedef size_t pj_size_t;
typedef ssize_t pj_ssize_t;

#define PJ_TRUE 1
#define PJ_FALSE 0

// A 64-bit timestamp, addressable as two 32-bit halves.
typedef union pj_timestamp {
    struct {
        pj_uint32_t lo;
        pj_uint32_t hi;
    } u32;
    pj_uint64_t u64;
} pj_timestamp;

// ---------------------------------------------------------------- status codes
// Spaces: 0 success; 70000 the runtime's own; 120000 + errno operating-system
// errors; 170000 user space (the program's own codes); 220000 media; 320000
// utility library; 420000 audio devices.
#define PJ_SUCCESS 0
#define PJ_ERRNO_START_STATUS 70000
#define PJ_ERRNO_START_SYS 120000
#define PJ_ERRNO_SPACE_SIZE 50000
#define PJ_ERRNO_START_USER 170000

#define PJ_EUNKNOWN 70001
#define PJ_EPENDING 70002
#define PJ_ETOOMANYCONN 70003
#define PJ_EINVAL 70004
#define PJ_ENAMETOOLONG 70005
#define PJ_ENOTFOUND 70006
#define PJ_ENOMEM 70007
#define PJ_EBUG 70008
#define PJ_ETIMEDOUT 70009
#define PJ_ETOOMANY 70010
#define PJ_EBUSY 70011
#define PJ_ENOTSUP 70012
#define PJ_EINVALIDOP 70013
#define PJ_ECANCELLED 70014
#define PJ_EEXISTS 70015
#define PJ_EEOF 70016
#define PJ_ETOOBIG 70017
#define PJ_ERESOLVE 70018
#define PJ_ETOOSMALL 70019
#define PJ_EIGNORED 70020
#define PJ_EIPV6NOTSUP 70021
#define PJ_EAFNOTSUP 70022
#define PJ_EGONE 70023
#define PJ_ESOCKETSTOP 70024

// Operating-system error (errno value) as a status, and back.
#define PJ_STATUS_FROM_OS(e) ((e) == 0 ? PJ_SUCCESS : (e) + PJ_ERRNO_START_SYS)
#define PJ_STATUS_TO_OS(s) ((s) == 0 ? 0 : (s) - PJ_ERRNO_START_SYS)
// The calling thread's last OS error (errno) as a status.
pj_status_t pj_get_os_error(void);


// ---------------------------------------------------------------- strings
// A counted, non-owning text (not necessarily NUL-terminated).
typedef struct pj_str_t {
    char* ptr;
    pj_ssize_t slen;
} pj_str_t;

// A pj_str_t over a NUL-terminated text (slen = strlen; null gives 0).
pj_str_t pj_str(char* str);
// Compare: <0, 0, >0 like strcmp; the _i forms ignore ASCII case.
int pj_strcmp(const pj_str_t* a, const pj_str_t* b);
int pj_stricmp(const pj_str_t* a, const pj_str_t* b);
int pj_strcmp2(const pj_str_t* a, const char* b);
int pj_stricmp2(const pj_str_t* a, const char* b);

// The text of a status into buf (always NUL-terminated when bufsize > 0).
// Returns the text with its length, always below bufsize; the text is cut at a
// UTF-8 character boundary when the buffer is small. Null buf or bufsize 0:
// empty result, length 0.
pj_str_t pj_strerror(pj_status_t statcode, char* buf, pj_size_t bufsize);

// ---------------------------------------------------------------- init
// Reference-counted: every pj_init needs a pj_shutdown. pj_init may be cycled
// any number of times; each cycle starts clean.
pj_status_t pj_init(void);
void pj_shutdown(void);
pj_status_t pjlib_util_init(void);

// ---------------------------------------------------------------- pools
// A pool hands out memory that is released only as a whole (pj_pool_release).
// A pool is used by one thread at a time (no lock inside).
typedef struct pj_pool_t pj_pool_t;
typedef struct pj_pool_factory pj_pool_factory;
typedef void pj_pool_callback(pj_pool_t* pool, pj_size_t size);

typedef struct pj_pool_factory_policy {
    void* (*block_alloc)(pj_pool_factory* factory, pj_size_t size);
    void (*block_free)(pj_pool_factory* factory, void* mem, pj_size_t size);
    pj_pool_callback* callback;
    unsigned flags;
} pj_pool_factory_policy;

struct pj_pool_factory {
    pj_pool_factory_policy policy;
    pj_pool_t* (*create_pool)(pj_pool_factory* factory, const char* name, pj_size_t initial_size,
                              pj_size_t increment_size, pj_pool_callback* callback);
    void (*release_pool)(pj_pool_factory* factory, pj_pool_t* pool);
};

// The default policy: blocks from malloc/free.
extern pj_pool_factory_policy pj_pool_factory_default_policy;

// A factory that counts the pools it made. max_capacity is accepted for
// compatibility (0 = no caching limit); nothing is cached between pools.
typedef struct pj_caching_pool {
    pj_pool_factory factory;
    pj_size_t capacity;
    pj_size_t max_capacity;
    pj_size_t used_count;  // pools alive
    pj_size_t used_size;   // bytes of blocks alive
    pj_size_t peak_used_size;
    void* lock;            // internal
} pj_caching_pool;

void pj_caching_pool_init(pj_caching_pool* cp, const pj_pool_factory_policy* policy, pj_size_t max_capacity);
// Releases every pool still alive (their memory is gone after this call).
void pj_caching_pool_destroy(pj_caching_pool* cp);

// Null name gives "pool". Initial and increment in bytes (increment 0: the
// pool cannot grow beyond its first block; a request that does not fit fails).
pj_pool_t* pj_pool_create(pj_pool_factory* factory, const char* name, pj_size_t initial_size,
                          pj_size_t increment_size, pj_pool_callback* callback);
void pj_pool_release(pj_pool_t* pool);
// 8-byte aligned memory; null when the pool cannot grow (the pool's callback,
// when set, is told first).
void* pj_pool_alloc(pj_pool_t* pool, pj_size_t size);
void* pj_pool_zalloc(pj_pool_t* pool, pj_size_t size);
void* pj_pool_calloc(pj_pool_t* pool, pj_size_t count, pj_size_t elem);
const char* pj_pool_getobjname(const pj_pool_t* pool);
pj_size_t pj_pool_get_used_size(pj_pool_t* pool);
// Copy of src into the pool (dst->ptr null when the pool is exhausted).
pj_str_t* pj_strdup(pj_pool_t* pool, pj_str_t* dst, const pj_str_t* src);
pj_str_t* pj_strdup2(pj_pool_t* pool, pj_str_t* dst, const char* src);

// ---------------------------------------------------------------- log
// Levels: 0 fatal .. 6 trace. Messages above the current level are dropped.
typedef void pj_log_func(int level, const char* data, int len);

enum pj_log_decoration {
    PJ_LOG_HAS_DAY_NAME = 1,
    PJ_LOG_HAS_YEAR = 2,
    PJ_LOG_HAS_MONTH = 4,
    PJ_LOG_HAS_DAY_OF_MON = 8,
    PJ_LOG_HAS_TIME = 16,
    PJ_LOG_HAS_MICRO_SEC = 32,
    PJ_LOG_HAS_SENDER = 64,
    PJ_LOG_HAS_NEWLINE = 128,
    PJ_LOG_HAS_CR = 256,
    PJ_LOG_HAS_SPACE = 512,
    PJ_LOG_HAS_COLOR = 1024,
    PJ_LOG_HAS_LEVEL_TEXT = 2048,
    PJ_LOG_HAS_THREAD_ID = 4096
};

// Installs the function that receives every message (null: messages go
// nowhere). The function may be called from any thread of the core,
// concurrently; it must not call back into the log.
void pj_log_set_log_func(pj_log_func* func);
pj_log_func* pj_log_get_log_func(void);
void pj_log_set_level(int level);
int pj_log_get_level(void);
// Decoration of each message (pj_log_decoration bits). Default: sender and newline.
void pj_log_set_decor(unsigned decor);
unsigned pj_log_get_decor(void);
// Formats and delivers one message (printf format) from the named sender.
void pj_log_write_fmt(const char* sender, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void pj_log_va(const char* sender, int level, const char* format, va_list marker);

// PJ_LOG(4, ("sender", "format %d", x)): formats only when the level passes.
#define PJ_LOG(level, arg) \
    do { if ((level) <= pj_log_get_level()) pj_log_wrapper_##level arg; } while (0)
void pj_log_wrapper_1(const char* sender, const char* format, ...) __attribute__((format(printf, 2, 3)));
void pj_log_wrapper_2(const char* sender, const char* format, ...) __attribute__((format(printf, 2, 3)));
void pj_log_wrapper_3(const char* sender, const char* format, ...) __attribute__((format(printf, 2, 3)));
void pj_log_wrapper_4(const char* sender, const char* format, ...) __attribute__((format(printf, 2, 3)));
void pj_log_wrapper_5(const char* sender, const char* format, ...) __attribute__((format(printf, 2, 3)));
void pj_log_wrapper_6(const char* sender, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------- sockets
#define PJ_AF_INET 2
#define PJ_AF_INET6 10
#define PJ_INET6_ADDRSTRLEN 46

typedef struct pj_in_addr {
    pj_uint32_t s_addr;  // network byte order
} pj_in_addr;

typedef struct pj_sockaddr_in {
    pj_uint16_t sin_family;
    pj_uint16_t sin_port;  // network byte order
    pj_in_addr sin_addr;
    char sin_zero[8];
} pj_sockaddr_in;

typedef union pj_in6_addr {
    pj_uint8_t u6_addr8[16];
    pj_uint32_t u6_addr32[4];
} pj_in6_addr;

typedef struct pj_sockaddr_in6 {
    pj_uint16_t sin6_family;
    pj_uint16_t sin6_port;
    pj_uint32_t sin6_flowinfo;
    pj_in6_addr sin6_addr;
    pj_uint32_t sin6_scope_id;
} pj_sockaddr_in6;

typedef struct pj_addr_hdr {
    pj_uint16_t sa_family;
} pj_addr_hdr;

// Layouts equal the system's sockaddr_in / sockaddr_in6.
typedef union pj_sockaddr {
    pj_addr_hdr addr;
    pj_sockaddr_in ipv4;
    pj_sockaddr_in6 ipv6;
} pj_sockaddr;

typedef void pj_sockaddr_t;

// Flags of pj_sockaddr_print: 1 adds ":port", 2 puts an IPv6 address in
// brackets (implied by 1 for IPv6).
// Writes the address into buf and returns buf. A buffer that cannot hold the
// whole text gets an empty text (never a cut address); null buf or size 0
// returns null. An unknown family prints "(unknown af)".
char* pj_sockaddr_print(const pj_sockaddr_t* addr, char* buf, int size, unsigned flags);
// Sets family, address (numeric text; null or empty = any) and port.
// PJ_EINVAL for a text that is not a numeric address of that family,
// PJ_EAFNOTSUP for another family.
pj_status_t pj_sockaddr_init(int af, pj_sockaddr* addr, const pj_str_t* cp, pj_uint16_t port);
pj_uint16_t pj_sockaddr_get_port(const pj_sockaddr_t* addr);
pj_status_t pj_sockaddr_set_port(pj_sockaddr* addr, pj_uint16_t port);
// Length of the system form of the address (0 for an unknown family).
unsigned pj_sockaddr_get_len(const pj_sockaddr_t* addr);
// Same family, address and port.
int pj_sockaddr_cmp(const pj_sockaddr_t* a, const pj_sockaddr_t* b);
pj_bool_t pj_sockaddr_has_addr(const pj_sockaddr_t* addr);

// ---------------------------------------------------------------- random
// Uniform 31-bit non-negative random integer; seeded from the kernel, thread-safe.
int pj_rand(void);
void pj_srand(unsigned seed);

#ifdef __cplusplus
}
#endif
