/* Interposed allocation and copy calls of the bench programs (see
 * AllocCounter.h). Written in C and without the C library's headers so that
 * nothing inlines or renames the definitions; every call passes on to the C
 * library's own entry points. */

#include <stddef.h>
#include <stdint.h>

#if defined(__SANITIZE_ADDRESS__)
#define BENCHCOUNT_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCHCOUNT_OFF 1
#endif
#endif

static uint64_t g_allocations;
static uint64_t g_allocatedBytes;
static uint64_t g_copiedBytes;

int benchcount_available(void);
void benchcount_read(uint64_t* allocations, uint64_t* allocatedBytes, uint64_t* copiedBytes);

void benchcount_read(uint64_t* allocations, uint64_t* allocatedBytes, uint64_t* copiedBytes)
{
    *allocations = __atomic_load_n(&g_allocations, __ATOMIC_RELAXED);
    *allocatedBytes = __atomic_load_n(&g_allocatedBytes, __ATOMIC_RELAXED);
    *copiedBytes = __atomic_load_n(&g_copiedBytes, __ATOMIC_RELAXED);
}

#ifdef BENCHCOUNT_OFF

int benchcount_available(void)
{
    return 0;
}

#else

int benchcount_available(void)
{
    return 1;
}

/* Exported from the program (the build hides symbols by default), so that
 * the calls of the shared libraries (operator new in the C++ library) come
 * here too. */
#define BENCHCOUNT_EXPORT __attribute__((visibility("default")))

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* __memcpy_chk(void* target, const void* source, size_t size, size_t targetSize);
void* __memmove_chk(void* target, const void* source, size_t size, size_t targetSize);

BENCHCOUNT_EXPORT void* malloc(size_t size);
BENCHCOUNT_EXPORT void* calloc(size_t count, size_t size);
BENCHCOUNT_EXPORT void* realloc(void* block, size_t size);
BENCHCOUNT_EXPORT void free(void* block);
BENCHCOUNT_EXPORT void* memcpy(void* target, const void* source, size_t size);
BENCHCOUNT_EXPORT void* memmove(void* target, const void* source, size_t size);

/* Through volatile pointers: the compiler must not turn the checked calls
 * back into the plain ones defined here. */
static void* (*volatile g_memcpy)(void*, const void*, size_t, size_t) = __memcpy_chk;
static void* (*volatile g_memmove)(void*, const void*, size_t, size_t) = __memmove_chk;

static void Count(size_t size)
{
    __atomic_fetch_add(&g_allocations, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&g_allocatedBytes, (uint64_t)size, __ATOMIC_RELAXED);
}

BENCHCOUNT_EXPORT void* malloc(size_t size)
{
    Count(size);
    return __libc_malloc(size);
}

BENCHCOUNT_EXPORT void* calloc(size_t count, size_t size)
{
    Count(count * size);
    return __libc_calloc(count, size);
}

BENCHCOUNT_EXPORT void* realloc(void* block, size_t size)
{
    if (size != 0)
        Count(size);
    return __libc_realloc(block, size);
}

BENCHCOUNT_EXPORT void free(void* block)
{
    __libc_free(block);
}

BENCHCOUNT_EXPORT void* memcpy(void* target, const void* source, size_t size)
{
    __atomic_fetch_add(&g_copiedBytes, (uint64_t)size, __ATOMIC_RELAXED);
    return g_memcpy(target, source, size, (size_t)-1);
}

BENCHCOUNT_EXPORT void* memmove(void* target, const void* source, size_t size)
{
    __atomic_fetch_add(&g_copiedBytes, (uint64_t)size, __ATOMIC_RELAXED);
    return g_memmove(target, source, size, (size_t)-1);
}

#endif
