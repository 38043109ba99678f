// The device id string the example host builds: the library recognises its first field only
// by a hash, so every kind word must hash to the library's value for that kind.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "devices.h"

namespace {

// Plain twin of the hash: h = h * 33 + c from 5385, each byte taken as signed, modulo 2^32.
uint32_t twin_hash(const std::string& text) {
    uint64_t h = 5385;
    for (unsigned char c : text)
        h = (h * 33 + uint64_t(int64_t(int8_t(c)))) % (uint64_t(1) << 32);
    return uint32_t(h);
}

TEST(DeviceId, KindWordsHashToTheLibrarysKindTable) {
    const struct {
        DeviceKind kind;
        uint32_t hash;
    } table[] = {{VELUN_DEVICE_KIND_CPU, 193597521u},
                 {VELUN_DEVICE_KIND_OTHER_CPU, 1347039006u},
                 {VELUN_DEVICE_KIND_INTEGRATED_GPU, 1422089308u},
                 {VELUN_DEVICE_KIND_DISCRETE_GPU, 353179560u},
                 {VELUN_DEVICE_KIND_ACCELERATOR, 3412120110u}};
    for (const auto& row : table) {
        const std::string word = velun_host::kind_word(row.kind);
        EXPECT_FALSE(word.empty()) << int(row.kind);
        EXPECT_EQ(twin_hash(word), row.hash) << word;
        EXPECT_EQ(velun_host::name_hash(word.c_str()), row.hash) << word;
    }
    EXPECT_EQ(velun_host::name_hash("Native"), 0xF8D70BF0u);
    // Bytes above 127 count as negative.
    EXPECT_EQ(velun_host::name_hash("\xE9"), twin_hash("\xE9"));
    EXPECT_STREQ(velun_host::kind_word(VELUN_DEVICE_KIND_NONE), "");
}

TEST(DeviceId, FieldsJoinedBySlashInTheLibrarysOrder) {
    DeviceInfo device{};
    device.label = "";
    device.kind = DeviceKind::DiscreteGpu;
    device.backend = "CUDA";
    device.vendor = "Example Corp";
    device.name = "Example GPU 9000";
    device.vendor_id = "4318";
    EXPECT_EQ(velun_host::device_id(device), "GpuDiscrete/CUDA/Example Corp/Example GPU 9000/4318");
    EXPECT_FALSE(velun_host::device_id_is_ambiguous(device));
    device.name = "Example GPU 9000/Ti";
    EXPECT_TRUE(velun_host::device_id_is_ambiguous(device));
    device.kind = DeviceKind::Cpu;
    device.backend = "Native";
    device.vendor = nullptr;
    EXPECT_EQ(velun_host::device_id(device), "Cpu/Native//Example GPU 9000/Ti/4318");
}

// The listed id is opened when typed as listed or with its fields' trailing spaces left out.
TEST(DeviceId, TypedIdMatchesTheListedOneWithoutTrailingSpaces) {
    const std::string listed = "Cpu/Native/GenuineIntel/Example Processor    /4294967295";
    const struct {
        const char* typed;
        bool matches;
    } table[] = {
        {"Cpu/Native/GenuineIntel/Example Processor    /4294967295", true},
        {"Cpu/Native/GenuineIntel/Example Processor/4294967295", true},
        {"Cpu/Native/GenuineIntel/Example Processor  /4294967295", true},
        {"Cpu/Native/GenuineIntel/ Example Processor/4294967295", false},  // leading spaces count
        {"Cpu/Native/GenuineIntel/Example/4294967295", false},
        {"Cpu/Native/GenuineIntel/Example Processor", false},  // a field short
        {"Cpu/Native/GenuineIntel/Example Processor/4294967295/", false},
        {"cpu", false},
    };
    for (const auto& row : table)
        EXPECT_EQ(velun_host::device_id_matches(listed, row.typed), row.matches) << row.typed;
}

}  // namespace
