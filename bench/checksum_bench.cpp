// Throughput of the checksum fill on the send path, against the plain word
// loop it must match (a sum of the packet once, and the same fill done with
// plain word loops) and a bare 64-bit sum that marks what reading the bytes
// costs at all.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "packet/checksum.h"

namespace {

// A UDP packet with a 20-byte header: the fill sums header and transport.
std::vector<unsigned char> makePacket(std::size_t size) {
    std::vector<unsigned char> packet(size);
    std::mt19937 random(1500);
    for (auto& byte : packet) byte = static_cast<unsigned char>(random());
    packet[0] = 0x45;
    packet[6] = 0x40;  // don't fragment
    packet[7] = 0;
    packet[9] = 17;
    return packet;
}

void BM_FillChecksums(benchmark::State& state) {
    auto packet = makePacket(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        tarvonio::fillChecksums(packet.data(), static_cast<std::uint32_t>(packet.size()));
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_PlainWordLoop(benchmark::State& state) {
    auto packet = makePacket(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const unsigned char* data = packet.data();
        benchmark::DoNotOptimize(data);
        std::uint32_t sum = 0;
        std::size_t i = 0;
        for (; i + 1 < packet.size(); i += 2) {
            std::uint16_t word;
            std::memcpy(&word, data + i, sizeof word);
            sum += word;
        }
        if (i < packet.size()) sum += data[i];
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

std::uint32_t plainSum(const unsigned char* data, std::size_t size, std::uint32_t sum) {
    std::size_t i = 0;
    for (; i + 1 < size; i += 2) {
        std::uint16_t word;
        std::memcpy(&word, data + i, sizeof word);
        sum += word;
    }
    if (i < size) sum += data[i];
    return sum;
}

std::uint16_t plainFold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// The fill of a UDP packet with a 20-byte header, by plain word loops.
void plainFill(unsigned char* packet, std::size_t size) {
    packet[10] = packet[11] = 0;
    std::uint16_t header = plainFold(plainSum(packet, 20, 0));
    std::memcpy(packet + 10, &header, 2);
    packet[26] = packet[27] = 0;
    std::uint16_t lengthAndProtocol = static_cast<std::uint16_t>(size - 20 + 17);
    std::uint32_t sum = plainSum(packet + 20, size - 20, 0) + static_cast<std::uint16_t>((lengthAndProtocol >> 8) |
                                                                                       (lengthAndProtocol << 8));
    std::uint16_t udp = plainFold(plainSum(packet + 12, 8, sum));
    std::memcpy(packet + 26, &udp, 2);
}

void BM_PlainWordFill(benchmark::State& state) {
    auto packet = makePacket(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        plainFill(packet.data(), packet.size());
        benchmark::DoNotOptimize(packet.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Bare64BitSum(benchmark::State& state) {
    auto packet = makePacket(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const unsigned char* data = packet.data();
        benchmark::DoNotOptimize(data);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i + 8 <= packet.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            sum += word;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_FillChecksums)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_PlainWordLoop)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_PlainWordFill)->Arg(64)->Arg(576)->Arg(1500);
BENCHMARK(BM_Bare64BitSum)->Arg(64)->Arg(576)->Arg(1500);

}  // namespace

BENCHMARK_MAIN();
