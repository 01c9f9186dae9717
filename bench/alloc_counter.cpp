// Heap allocation counter, loaded with LD_PRELOAD. Every malloc, calloc,
// realloc and aligned allocation (operator new included, which calls malloc)
// adds one to a 64-bit counter kept in a file that the process maps shared,
// so the count can be read while the process runs and survives its death by
// a signal. The file is named by ALLOC_COUNT_FILE and must hold 8 bytes.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

std::uint64_t early_count;                // before the file is mapped
std::uint64_t* counter = &early_count;

__attribute__((constructor)) void map_counter()
{
    const char* path = getenv("ALLOC_COUNT_FILE");
    if (path == nullptr)
        return;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    void* p = mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return;
    counter = static_cast<std::uint64_t*>(p);
    *counter += early_count;
}

} // namespace

extern "C" {

void* malloc(size_t size)
{
    ++*counter;
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size)
{
    ++*counter;
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size)
{
    ++*counter;
    return __libc_realloc(p, size);
}

void free(void* p)
{
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size)
{
    ++*counter;
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    ++*counter;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    ++*counter;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

} // extern "C"
