/*
 * Owns device records whose five texts are separate heap copies, and packs copies of them into one
 * block for the caller. DeviceRecord::from and copy_into free what they already copied if a later
 * copy fails. The file also holds the helpers make_device_info relies on: CPUID processor strings,
 * backend names, name_hash and decimal parsing. It also has the two-try trial kernel that tests
 * whether a device can run code.
 */
#include "device/device_info.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "device/sycl_adapter.h"

namespace velun {

namespace {

// strdup gives a malloc copy, released by free_texts through std::free.
const char* duplicate(const std::string& text) {
    char* copy = strdup(text.c_str());
    if (!copy) throw std::bad_alloc();
    return copy;
}

// A null text is copied as an empty string, so a record's texts are never null after a copy.
const char* duplicate(const char* text) { return duplicate(std::string(text ? text : "")); }

}  // namespace

// The moved-from record is left with null texts, which a later free_texts passes to std::free,
// which does nothing with them.
DeviceRecord& DeviceRecord::operator=(DeviceRecord&& other) noexcept {
    if (this != &other) {
        free_texts(info_);
        info_ = other.info_;
        other.info_ = {};
    }
    return *this;
}

DeviceRecord DeviceRecord::from(DeviceKind kind, const std::string& backend, const std::string& vendor,
                                const std::string& name, const std::string& vendor_id, bool driver_outdated) {
    DeviceRecord record;  // frees whatever was copied if a later copy fails
    DeviceInfo& info = record.info_;
    info.kind = kind;
    info.reserved = 0;
    info.driver_outdated = driver_outdated ? 1 : 0;
    info.label = duplicate("");
    info.backend = duplicate(backend);
    info.vendor = duplicate(vendor);
    info.name = duplicate(name);
    info.vendor_id = duplicate(vendor_id);
    return record;
}

void DeviceRecord::free_texts(DeviceInfo& info) noexcept {
    for (const char** text : {&info.label, &info.backend, &info.vendor, &info.name, &info.vendor_id}) {
        std::free(const_cast<char*>(*text));
        *text = nullptr;
    }
}

// All texts are copied into a local first, so target is untouched if a copy throws. On success
// target is overwritten without freeing what it held.
void DeviceRecord::copy_into(const DeviceInfo& source, DeviceInfo& target) {
    DeviceInfo copy{};
    try {
        copy.label = duplicate(source.label);
        copy.backend = duplicate(source.backend);
        copy.vendor = duplicate(source.vendor);
        copy.name = duplicate(source.name);
        copy.vendor_id = duplicate(source.vendor_id);
    } catch (...) {
        free_texts(copy);
        throw;
    }
    copy.kind = source.kind;
    copy.reserved = source.reserved;
    copy.driver_outdated = source.driver_outdated;
    target = copy;
}

// Starts at 5385 and takes h * 33 + c per byte, wrapping mod 2^32; "" gives 5385 and "a" gives
// 5385 * 33 + 97 = 177802. Bytes of 0x80 and above are sign-extended, so they subtract.
uint32_t name_hash(const char* text) {
    uint32_t h = 5385;
    for (const char* c = text; *c; ++c) h = h * 33u + uint32_t(int32_t(static_cast<signed char>(*c)));
    return h;
}

std::string cpu_brand_string() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int regs[12] = {};
    // Processors without the extended brand leaves give an empty string.
    if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000004u) return {};
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
        unsigned int* r = regs + 4 * leaf;
        __cpuid(0x80000002u + leaf, r[0], r[1], r[2], r[3]);
    }
    // The 49th zero byte ends the string even when all 48 brand bytes are used.
    char text[49] = {};
    std::memcpy(text, regs, 48);
    return text;
#else
    return {};
#endif
}

std::string cpu_vendor_string() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 holds the 12 vendor characters in ebx, edx, ecx order, which is why they are copied
    // in that order.
    __cpuid(0, eax, ebx, ecx, edx);
    char text[13] = {};
    std::memcpy(text, &ebx, 4);
    std::memcpy(text + 4, &edx, 4);
    std::memcpy(text + 8, &ecx, 4);
    return text;
#else
    return {};
#endif
}

std::string backend_name(const sycl::device& device) { return backend_name(sycl_adapter::backend_of(device)); }

std::string backend_name(sycl_adapter::device_backend backend) {
    switch (backend) {
        case sycl_adapter::device_backend::cuda: return "CUDA";
        case sycl_adapter::device_backend::hip: return "HIP";
        case sycl_adapter::device_backend::level_zero: return "Level Zero";
        case sycl_adapter::device_backend::opencl: return "OpenCL";
        case sycl_adapter::device_backend::host: return "Native";
        case sycl_adapter::device_backend::other: break;
    }
    return "Unknown";
}

// Reads a leading base-10 integer such as "60" from "60abc"; throws as std::stoi does for text
// without one or out of int range.
int read_decimal(const std::string& text) { return std::stoi(text, nullptr, 10); }

std::string device_key(const sycl::device& device) {
    const uint32_t vendor_id = static_cast<uint32_t>(device.get_info<sycl::info::device::vendor_id>());
    return device.get_info<sycl::info::device::name>() + "/" + std::to_string(vendor_id);
}

namespace {

// Adds 1 and 2 on the device and succeeds only when 3 comes back. The inner scope must close first
// so the buffers write the sum back into c.
bool run_trial_kernel(const sycl::device& device, const sycl::async_handler& trial_handler) {
    sycl::queue queue(device, trial_handler);
    int32_t a[1] = {1};
    int32_t b[1] = {2};
    int32_t c[1] = {0};
    {
        sycl::buffer<int32_t, 1> a_buffer(a, sycl::range<1>(1));
        sycl::buffer<int32_t, 1> b_buffer(b, sycl::range<1>(1));
        sycl::buffer<int32_t, 1> c_buffer(c, sycl::range<1>(1));
        queue.submit([&](sycl::handler& h) {
            sycl::accessor a_in(a_buffer, h, sycl::read_only);
            sycl::accessor b_in(b_buffer, h, sycl::read_only);
            sycl::accessor c_out(c_buffer, h, sycl::write_only);
            h.parallel_for(sycl::range<1>(1), [=](sycl::id<1> i) { c_out[i] = a_in[i] + b_in[i]; });
        });
    }  // releasing the buffers waits for the kernel and copies the sum back
    // Delivers pending async errors to trial_handler. If the handler swallows them, c stays 0 and
    // the result is false.
    queue.wait_and_throw();
    return c[0] == 3;
}

}  // namespace

bool test_device(const sycl::device& device, const sycl::async_handler& trial_handler) {
    // Only an exception earns a second try; a false result is returned at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            return run_trial_kernel(device, trial_handler);
        } catch (...) {
        }
    }
    return false;
}

DeviceInfo* make_device_array(const std::vector<DeviceRecord>& records) {
    // One block: the 64-bit count, then the records (56 bytes = 7 words each).
    constexpr size_t words_per_record = sizeof(DeviceInfo) / sizeof(uint64_t);
    static_assert(sizeof(DeviceInfo) % sizeof(uint64_t) == 0);
    const size_t n = records.size();
    // The count sits in word 0 and the caller gets a pointer one word past it, so the block starts
    // one word before the returned array.
    uint64_t* block = new uint64_t[1 + n * words_per_record];
    block[0] = n;
    DeviceInfo* array = reinterpret_cast<DeviceInfo*>(block + 1);
    size_t filled = 0;
    try {
        for (; filled < n; ++filled) {
            DeviceInfo* slot = new (block + 1 + filled * words_per_record) DeviceInfo{};
            DeviceRecord::copy_into(records[filled].info(), *slot);
        }
    } catch (...) {
        for (size_t i = 0; i < filled; ++i) DeviceRecord::free_texts(array[i]);
        delete[] block;
        throw;
    }
    return array;
}

}  // namespace velun
