// How often the import calls a wrong block good. Seeded tapes of random bytes are played through
// the worn-tape models, imported, and every block the import passed (good or uncertain) is
// compared with the tape: data blocks and headers are unique, so each must be found on the tape,
// after the one read before it; an end block, the same in every file, must have a copy of its own
// between them. The figures are printed per pass that read the block, and per model.
//
// A count, not a time: the program runs the import like any caller and prints a table.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "audio/exporter.h"
#include "audio/importer.h"
#include "audio/recording.h"
#include "decode/image_reader.h"
#include "decode/tape_decoder.h"
#include "support/tape_builder.h"
#include "support/worn_audio.h"

namespace {

using namespace r38;

constexpr char USAGE[] =
    "usage: r38_trust_bench [--tapes N] [--first I] [--quick] [--repair] [--repro WAV TEXT]\n"
    "                       [--save DIR]\n"
    "  --tapes N        recordings to read (default 1500, of about 22 blocks each); tape I\n"
    "                   is played through model I modulo the number of models\n"
    "  --first I        the first tape's number (default 0)\n"
    "  --quick          one short recording per model, for a smoke run\n"
    "  --repair         import as r38's --repair does, and count the blocks repaired\n"
    "  --repro WAV TEXT also a recording of one BASIC ASCII program whose text is TEXT,\n"
    "                   saved as the name TEXT ends with (A.PROGRAM.BAS: PROGRAM)\n"
    "  --save DIR       write each recording with a wrong block called good or repaired\n"
    "                   to DIR as a WAV file of float samples, which import reads as the\n"
    "                   benchmark did\n"
    "Exit status: 0 when no block called good was wrong, 1 when one was, 2 on a usage error.\n";

struct Block {
  int type = 0;
  std::vector<std::uint8_t> data;  // empty when damaged
  bool damaged = false;
  // Where it begins, in seconds from the recording's start (-1: not known). Of two copies of one
  // block, the one nearer its place on the tape is the block, the other its echo.
  double seconds = -1;
  bool operator<(const Block& other) const {
    return std::tie(type, data) < std::tie(other.type, other.data);
  }
};

// Every block of an image (magic included), in order.
std::vector<Block> blocks_of(const std::vector<std::uint8_t>& image) {
  std::vector<Block> blocks;
  if (image.size() <= IMAGE_DATA_OFFSET) return blocks;
  ImageReader reader(image.data() + IMAGE_DATA_OFFSET, image.size() - IMAGE_DATA_OFFSET);
  // The time each word begins at as the image plays at 1200 baud, a short half-cycle of 14
  // counts lasting 1/4800 s.
  std::vector<double> word_seconds{0};
  for (std::size_t i = IMAGE_DATA_OFFSET; i + 1 < image.size(); i += 2) {
    const unsigned count = (unsigned{image[i]} << 8 | image[i + 1]) & COUNT_MASK;
    word_seconds.push_back(word_seconds.back() + count / (SHORT_HALF_CYCLE * 4800.0));
  }
  TapeDecoder decoder(reader, PHASE_NORMAL);
  BlockBuffer buffer;
  for (;;) {
    Block block;
    const int result = decoder.read_block(buffer, block.type);
    if (result == END_OF_INPUT) return blocks;
    block.seconds =
        word_seconds[std::min<std::size_t>(decoder.block_offset() / 2, word_seconds.size() - 1)];
    block.damaged = result == CHECKSUM_ERROR;
    if (!block.damaged) block.data.assign(buffer.bytes, buffer.bytes + result);
    blocks.push_back(std::move(block));
  }
}

// What a block read that passed its checksum is, against the tape.
enum class Verdict {
  RIGHT,         // the tape's block in that place
  FOREIGN,       // bytes that no block of the tape holds
  OUT_OF_PLACE,  // a block of the tape, but not here: read twice, or its echo read as a block
};

// Whether `a` lies nearer the time of `truth` than `b` does; where times are unknown, the
// first copy stays in place (an echo mostly follows).
bool nearer(const Block& a, const Block& b, const Block& truth) {
  if (a.seconds < 0 || b.seconds < 0 || truth.seconds < 0) return false;
  return std::abs(a.seconds - truth.seconds) < std::abs(b.seconds - truth.seconds);
}

// With `tolerance` (seconds, 0 for none), where the recording keeps the tape's times, a copy
// further than that from its block's time on the tape is out of place whatever its order.
std::vector<Verdict> judge(const std::vector<Block>& tape, const std::vector<Block>& read,
                           double tolerance) {
  const auto on_time = [&](const Block& copy, const Block& truth) {
    return tolerance <= 0 || copy.seconds < 0 || truth.seconds < 0 ||
           std::abs(copy.seconds - truth.seconds) <= tolerance;
  };
  std::map<Block, std::vector<long>> where;  // the tape's places of each content
  for (std::size_t i = 0; i < tape.size(); ++i) where[tape[i]].push_back(static_cast<long>(i));
  std::vector<Verdict> verdict(read.size(), Verdict::RIGHT);
  // The blocks of unique content, with their places on the tape.
  std::vector<std::pair<std::size_t, long>> unique;
  for (std::size_t r = 0; r < read.size(); ++r) {
    if (read[r].damaged) continue;
    const auto found = where.find(read[r]);
    if (found == where.end()) verdict[r] = Verdict::FOREIGN;
    if (found != where.end() && found->second.size() == 1) {
      if (on_time(read[r], tape[static_cast<std::size_t>(found->second[0])])) {
        unique.emplace_back(r, found->second[0]);
      } else {
        verdict[r] = Verdict::OUT_OF_PLACE;
      }
    }
  }
  // Those in the tape's order are the longest run of them whose places rise; the others are out
  // of their place. tails[n] ends the run of n + 1 found so far that ends lowest.
  std::vector<std::size_t> tails;
  std::vector<long> before(unique.size(), -1);
  for (std::size_t u = 0; u < unique.size(); ++u) {
    const auto at = std::lower_bound(tails.begin(), tails.end(), unique[u].second,
                                     [&](std::size_t t, long p) { return unique[t].second < p; });
    if (at != tails.begin()) before[u] = static_cast<long>(*(at - 1));
    if (at == tails.end()) {
      tails.push_back(u);
    } else if (unique[*at].second != unique[u].second) {
      *at = u;
    } else if (nearer(read[unique[u].first], read[unique[*at].first],
                      tape[static_cast<std::size_t>(unique[u].second)])) {
      *at = u;  // of two copies of one block, the one nearer its time on the tape stays in place
    }
  }
  std::vector<long> place(read.size(), -1);
  for (const auto& [r, p] : unique) verdict[r] = Verdict::OUT_OF_PLACE;
  for (long u = tails.empty() ? -1 : static_cast<long>(tails.back()); u >= 0; u = before[u]) {
    const auto [r, p] = unique[static_cast<std::size_t>(u)];
    verdict[r] = Verdict::RIGHT;
    place[r] = p;
  }
  // Then each end block, on a copy of its own between the blocks in place around it.
  std::vector<long> next(read.size() + 1, static_cast<long>(tape.size()));
  for (std::size_t r = read.size(); r-- > 0;) next[r] = place[r] >= 0 ? place[r] : next[r + 1];
  std::vector<long> taken(tape.size(), -1);  // the read block that took each place
  long low = -1;
  for (std::size_t r = 0; r < read.size(); ++r) {
    if (place[r] >= 0) low = place[r];
    if (place[r] >= 0 || read[r].damaged || verdict[r] != Verdict::RIGHT) continue;
    const std::vector<long>& copies = where.at(read[r]);
    const auto within = [&](long i) {
      return i > low && i < next[r + 1] && on_time(read[r], tape[static_cast<std::size_t>(i)]);
    };
    const auto free = std::find_if(copies.begin(), copies.end(), [&](long i) {
      return within(i) && taken[static_cast<std::size_t>(i)] < 0;
    });
    if (free != copies.end()) {
      taken[static_cast<std::size_t>(*free)] = static_cast<long>(r);
      continue;
    }
    verdict[r] = Verdict::OUT_OF_PLACE;
    // A copy nearer a place's time than the one that took it takes it over.
    for (long i : copies) {
      const auto holder = static_cast<std::size_t>(taken[static_cast<std::size_t>(i)]);
      if (!within(i) || !nearer(read[r], read[holder], tape[static_cast<std::size_t>(i)])) continue;
      verdict[holder] = Verdict::OUT_OF_PLACE;
      verdict[r] = Verdict::RIGHT;
      taken[static_cast<std::size_t>(i)] = static_cast<long>(r);
      break;
    }
  }
  return verdict;
}

struct Recording {
  std::vector<float> samples;
  double rate = 44100;
  double short_half_cycle = 0;                              // in samples
  std::vector<std::pair<std::size_t, std::size_t>> pauses;  // between files: silence
  std::vector<Block> truth;
  // How far a block may lie from its time on the tape, where the recording keeps the tape's
  // times (0: it may not, and blocks are judged by their order alone).
  double time_tolerance = 0;
};

void append_rendering(Recording& recording, const std::vector<std::uint8_t>& image) {
  audio::ExportSettings settings;
  settings.sample_rate = recording.rate;
  settings.shape = audio::Shape::SINE;
  audio::export_image(image, settings, [&](std::span<const float> chunk) {
    recording.samples.insert(recording.samples.end(), chunk.begin(), chunk.end());
    return std::string();
  });
}

void append_pause(Recording& recording, double seconds) {
  const std::size_t from = recording.samples.size();
  recording.samples.resize(from + static_cast<std::size_t>(seconds * recording.rate), 0.0f);
  recording.pauses.emplace_back(from, recording.samples.size());
}

// Files whose every block differs from every other but the end blocks: a BASIC program of random
// lines, a data file and a machine-language program of random bytes, of random lengths and with
// names of the tape's number, rendered at `rate`.
Recording random_tape(unsigned number, double rate, bool quick) {
  std::mt19937 random(number * 7919u + 17);
  const auto up_to = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  const auto bytes = [&](int count) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
  };
  std::string text;
  const int text_length = quick ? 300 : up_to(300, 2000);
  for (int line = 10; static_cast<int>(text.size()) < text_length; line += 10) {
    text += std::to_string(line) + " ";
    for (int c = up_to(10, 60); c > 0; --c) text += static_cast<char>(up_to(' ', 'Z'));
    text += "\r\n";
  }
  const std::string name = std::to_string(number);
  const std::vector<TapeFile> files = {
      test::basic_file("B" + name, text),
      test::data_file("D" + name, bytes(quick ? 200 : up_to(100, 2500))),
      test::machine_file("M" + name, bytes(quick ? 200 : up_to(100, 2500)),
                         static_cast<std::uint16_t>(up_to(0x1000, 0x8000)), 0x1000)};
  Recording recording;
  recording.rate = rate;
  recording.short_half_cycle = recording.rate / (1200.0 * 4);
  append_pause(recording, 0.3);
  for (const TapeFile& file : files) {
    const std::vector<std::uint8_t> image = test::TapeBuilder().file(file).bytes();
    std::vector<Block> blocks = blocks_of(image);
    for (Block& block : blocks)
      block.seconds += static_cast<double>(recording.samples.size()) / recording.rate;
    recording.truth.insert(recording.truth.end(), blocks.begin(), blocks.end());
    append_rendering(recording, image);
    append_pause(recording, std::uniform_real_distribution<double>(0.3, 2)(random));
  }
  return recording;
}

// The recording through an MP3 encoder at a constant bit rate and back: `compression` 0 is the
// highest rate the sample rate allows, 1 the lowest. False where no MP3 can be written.
bool through_mp3(Recording& recording, double compression) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("r38_trust_bench." + std::to_string(getpid()) + ".mp3");
  SF_INFO info{};
  info.samplerate = static_cast<int>(recording.rate);
  info.channels = 1;
  info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  int mode = SF_BITRATE_MODE_CONSTANT;
  sf_command(file, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
  sf_command(file, SFC_SET_COMPRESSION_LEVEL, &compression, sizeof compression);
  sf_write_float(file, recording.samples.data(), static_cast<sf_count_t>(recording.samples.size()));
  sf_close(file);
  audio::Recording decoded;
  const bool read = audio::read_recording(path.string(), 0, decoded).empty();
  std::filesystem::remove(path);
  if (read) recording.samples = std::move(decoded.samples);
  return read;
}

struct Model {
  std::string name;
  std::function<void(Recording&, std::mt19937&)> apply;
};

double between(std::mt19937& random, double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(random);
}

std::vector<Model> models() {
  using namespace test;
  std::vector<Model> list = {{"clean", [](Recording&, std::mt19937&) {}}};
  for (const double strength : {1.0, 1.5, 2.0}) {
    list.push_back({"deck timing x" + std::to_string(strength).substr(0, 3),
                    [=](Recording& r, std::mt19937& random) {
                      r.samples = play_on_deck(r.samples, r.rate, r.short_half_cycle,
                                               measured_deck(random()), strength, random());
                    }});
  }
  // The deck first: it finds the half-cycles it moves in the clean signal.
  const auto worn = [](Recording& r, std::mt19937& random, double strength) {
    r.samples = play_on_deck(r.samples, r.rate, r.short_half_cycle, measured_deck(random()),
                             strength, random());
    low_pass(r.samples, r.rate, between(random, 1800, 3000), 2);
    add_print_through(r.samples, r.rate, 1, between(random, -30, -14), -30);
    add_dropouts(r.samples, r.rate, between(random, 6, 20), 0.02, 3, random());
    add_hiss(r.samples, between(random, 14, 24), random());
  };
  list.insert(
      list.end(),
      {
          {"worn deck x1", [=](Recording& r, std::mt19937& random) { worn(r, random, 1); }},
          {"worn deck x1.5", [=](Recording& r, std::mt19937& random) { worn(r, random, 1.5); }},
          {"dropouts 12-30 dB, 5-60 ms",
           [](Recording& r, std::mt19937& random) {
             add_dropouts(r.samples, r.rate, between(random, 12, 30), between(random, 0.005, 0.06),
                          1, random());
           }},
          {"gain pumping 10-30 dB",
           [](Recording& r, std::mt19937& random) {
             add_agc_pumping(r.samples, r.rate, between(random, 10, 30), 0.5, 1.5, random());
           }},
          {"print-through -12 to -4 dB",
           [](Recording& r, std::mt19937& random) {
             const double level = between(random, -12, -4);
             add_print_through(r.samples, r.rate, 1, level, level + 2);
             r.time_tolerance = 0.25;  // the echoes lie a second away
           }},
          {"low-pass 1000-2400 Hz",
           [](Recording& r, std::mt19937& random) {
             low_pass(r.samples, r.rate, between(random, 1000, 2400), 4);
           }},
          {"azimuth, null at 2600-6000 Hz",
           [](Recording& r, std::mt19937& random) {
             add_azimuth_error(r.samples, r.rate, 1 / (2 * between(random, 2600, 6000)));
           }},
          {"hiss 6-20 dB",
           [](Recording& r, std::mt19937& random) {
             add_hiss(r.samples, between(random, 6, 20), random());
           }},
          {"hum -6 to -3 dB",
           [](Recording& r, std::mt19937& random) {
             add_hum(r.samples, r.rate, between(random, -6, -3));
           }},
          {"wow 1-5 %, flutter 1-3 %",
           [](Recording& r, std::mt19937& random) {
             r.samples = wobble(r.samples, r.rate, between(random, 0.01, 0.05), 0.7);
             r.samples = wobble(r.samples, r.rate, between(random, 0.01, 0.03), 12);
           }},
          {"speed step 10-30 % slower",
           [](Recording& r, std::mt19937& random) {
             r.samples = change_speed(r.samples, r.samples.size() / 2, between(random, 0.7, 0.9));
           }},
          {"noisy pauses 6-40 dB",
           [](Recording& r, std::mt19937& random) {
             const double snr = between(random, 6, 40);
             for (const auto& [from, to] : r.pauses) add_hiss(r.samples, snr, random(), from, to);
           }},
          {"codec jitter 10-25 % at 300 Hz",
           [](Recording& r, std::mt19937& random) {
             low_pass(r.samples, r.rate, 4000, 4);
             r.samples = wobble(r.samples, r.rate, between(random, 0.1, 0.25), 300);
           }},
          {"uneven duty 0.2-0.6 either way",
           [](Recording& r, std::mt19937& random) {
             DeckTiming deck{};
             deck.late = deck.jitter = deck.wow = deck.flutter = 0;
             deck.glitch_every = 1e9;
             deck.duty = between(random, 0.2, 0.6) * (random() % 2 == 0 ? 1 : -1);
             r.samples = play_on_deck(r.samples, r.rate, r.short_half_cycle, deck, 1, random());
           }},
          // Where many blocks fail.
          {"hiss 0-5 dB",
           [](Recording& r, std::mt19937& random) {
             add_hiss(r.samples, between(random, 0, 5), random());
           }},
          {"noise, 2x low-pass 1300 Hz, 6 % slow",
           [](Recording& r, std::mt19937& random) {
             std::uniform_real_distribution<float> noise(-0.24f, 0.24f);
             for (float& x : r.samples) x = 0.5f * x + noise(random);
             low_pass(r.samples, r.rate, 1300, 2);
             low_pass(r.samples, r.rate, 1300, 2);
             r.samples = change_speed(r.samples, 0, 0.94);
           }},
          // 8-24 kbit/s at 22,050 Hz, 32-56 kbit/s at 44,100 and 48,000 Hz.
          {"MP3 at 8-56 kbit/s",
           [](Recording& r, std::mt19937& random) {
             if (!through_mp3(r, between(random, 0.9, 1))) r.samples.clear();
           }},
      });
  return list;
}

struct Tally {
  long blocks = 0, damaged = 0, good = 0, wrong_good = 0, uncertain = 0, wrong_uncertain = 0;
  long misplaced = 0;  // wrong blocks, good or uncertain, that are a block of the tape
  long repaired = 0, wrong_repaired = 0;  // uncertain blocks repaired (--repair), and wrong
  long on_tape = 0, recordings = 0;
  void add(const Tally& t) {
    blocks += t.blocks, damaged += t.damaged, good += t.good, wrong_good += t.wrong_good;
    repaired += t.repaired, wrong_repaired += t.wrong_repaired;
    uncertain += t.uncertain, wrong_uncertain += t.wrong_uncertain, misplaced += t.misplaced;
    on_tape += t.on_tape, recordings += t.recordings;
  }
};

struct Totals {
  std::map<std::string, Tally> passes;
  std::vector<std::pair<std::string, Tally>> models;  // in the order of models()
  Tally all;
};

void write_wav(const std::string& path, const Recording& recording) {
  audio::RecordingWriter writer;
  std::string why = writer.open(path, recording.rate, audio::SampleType::FLOAT);
  if (why.empty()) why = writer.write(recording.samples);
  if (why.empty()) why = writer.close();
  if (!why.empty()) std::fprintf(stderr, "r38_trust_bench: %s: %s\n", path.c_str(), why.c_str());
}

// Imports one recording and counts its blocks into `totals` under `model`. Prints each wrong
// block.
void check(const std::string& label, const std::string& model, const Recording& recording,
           Totals& totals, const std::string& save, bool repair) {
  audio::Recording input;
  input.samples = recording.samples;
  input.sample_rate = recording.rate;
  audio::ImportResult result;
  audio::ImportSettings settings;
  settings.repair = repair;
  const std::string why = audio::import_recording(input, settings, result);
  std::vector<Block> read = why.empty() ? blocks_of(result.image) : std::vector<Block>{};
  if (read.size() != result.blocks.size()) {
    std::fprintf(stderr, "r38_trust_bench: %s: the image holds %zu blocks, the import says %zu\n",
                 label.c_str(), read.size(), result.blocks.size());
    std::exit(2);
  }
  for (std::size_t b = 0; b < read.size(); ++b)
    read[b].seconds = result.blocks[b].sample / recording.rate;
  const std::vector<Verdict> verdict = judge(recording.truth, read, recording.time_tolerance);
  Tally sum;
  sum.on_tape = static_cast<long>(recording.truth.size());
  sum.recordings = 1;
  for (std::size_t b = 0; b < read.size(); ++b) {
    const audio::BlockRead& block = result.blocks[b];
    Tally one;
    one.blocks = 1;
    one.damaged = block.damaged;
    one.good = !block.damaged && !block.uncertain;
    one.uncertain = !block.damaged && block.uncertain;
    const bool wrong = verdict[b] != Verdict::RIGHT;
    one.wrong_good = one.good && wrong;
    one.wrong_uncertain = one.uncertain && wrong;
    one.repaired = one.uncertain && block.changed > 0;
    one.wrong_repaired = one.repaired && wrong;
    if (one.repaired) {
      std::printf("repaired%s: %s, block at %.3f s, type %d, %d decision%s turned\n",
                  wrong ? " wrong" : "", label.c_str(), block.sample / recording.rate, block.type,
                  block.changed, block.changed == 1 ? "" : "s");
    }
    one.misplaced = verdict[b] == Verdict::OUT_OF_PLACE;
    totals.passes[block.read_by].add(one);
    sum.add(one);
    if (one.wrong_good) {
      std::printf("wrong but good: %s, block at %.3f s, type %d, read by %s: %s\n", label.c_str(),
                  block.sample / recording.rate, block.type, block.read_by,
                  verdict[b] == Verdict::FOREIGN
                      ? "bytes no block of the tape holds"
                      : "a block of the tape read again, or out of its place");
    }
  }
  if ((sum.wrong_good > 0 || sum.wrong_repaired > 0) && !save.empty())
    write_wav(save + "/" + label + ".wav", recording);
  auto found = std::find_if(totals.models.begin(), totals.models.end(),
                            [&](const auto& m) { return m.first == model; });
  if (found == totals.models.end()) found = totals.models.insert(found, {model, Tally{}});
  found->second.add(sum);
  totals.all.add(sum);
}

// The recording of one BASIC ASCII program whose text is in `text_path`, saved under the tape
// name that file's name ends with before its extension (timing-glitches.PROGRAM.BAS: PROGRAM).
bool repro(const std::string& wav, const std::string& text_path, Recording& recording) {
  std::ifstream in(text_path, std::ios::binary);
  audio::Recording audio;
  if (!in || !audio::read_recording(wav, 0, audio).empty()) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string name = std::filesystem::path(text_path).stem().string();
  const std::string tape_name = name.substr(name.find_last_of('.') + 1);
  recording.samples = std::move(audio.samples);
  recording.rate = audio.sample_rate;
  recording.truth = blocks_of(test::TapeBuilder().file(test::basic_file(tape_name, text)).bytes());
  return true;
}

// A row of figures: blocks read, damaged, checked (passed their checksum), called good and wrong,
// uncertain and wrong, and how many of the wrong were a block of the tape out of its place.
void print_row(const Tally& t) {
  std::printf(" %6ld %7ld %7ld %6ld %5ld %9ld %5ld %9ld\n", t.blocks, t.damaged,
              t.good + t.uncertain, t.good, t.wrong_good, t.uncertain, t.wrong_uncertain,
              t.misplaced);
}

void print(const Totals& totals, double seconds) {
  const auto columns = [] {
    std::printf(" %6s %7s %7s %6s %5s %9s %5s %9s\n", "read", "damaged", "checked", "good", "wrong",
                "uncertain", "wrong", "misplaced");
  };
  std::printf("\n%-36s %5s %7s", "model", "tapes", "on tape");
  columns();
  for (const auto& [name, t] : totals.models) {
    std::printf("%-36s %5ld %7ld", name.c_str(), t.recordings, t.on_tape);
    print_row(t);
  }
  std::printf("\n%-50s", "pass");
  columns();
  std::vector<std::pair<std::string, Tally>> passes(totals.passes.begin(), totals.passes.end());
  std::stable_sort(passes.begin(), passes.end(),
                   [](const auto& a, const auto& b) { return a.second.blocks > b.second.blocks; });
  passes.emplace_back("all passes", totals.all);
  for (const auto& [name, t] : passes) {
    std::printf("%-50s", name.c_str());
    print_row(t);
  }
  const Tally& t = totals.all;
  std::printf(
      "\n%ld recordings, %ld blocks on tape, %ld read; %ld passed their checksum and were checked: "
      "%ld called good, %ld of them wrong; %ld uncertain, %ld of them wrong (%.0f s)\n",
      t.recordings, t.on_tape, t.blocks, t.good + t.uncertain, t.good, t.wrong_good, t.uncertain,
      t.wrong_uncertain, seconds);
  if (t.repaired > 0)
    std::printf("%ld repaired, %ld of them wrong\n", t.repaired, t.wrong_repaired);
}

}  // namespace

int main(int argc, char** argv) {
  long tapes = 1500, first = 0;
  bool quick = false, repair = false;
  std::string repro_wav, repro_text, save;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tapes" && i + 1 < argc) {
      tapes = std::atol(argv[++i]);
    } else if (arg == "--first" && i + 1 < argc) {
      first = std::atol(argv[++i]);
    } else if (arg == "--quick") {
      quick = true;
    } else if (arg == "--repair") {
      repair = true;
    } else if (arg == "--repro" && i + 2 < argc) {
      repro_wav = argv[++i];
      repro_text = argv[++i];
    } else if (arg == "--save" && i + 1 < argc) {
      save = argv[++i];
    } else {
      std::fputs(USAGE, arg == "--help" ? stdout : stderr);
      return arg == "--help" ? 0 : 2;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Model> all_models = models();
  if (quick) tapes = static_cast<long>(all_models.size());
  Totals totals;
  if (!repro_wav.empty()) {
    Recording recording;
    if (repro(repro_wav, repro_text, recording)) {
      check("repro", "repro " + std::filesystem::path(repro_wav).filename().string(), recording,
            totals, save, repair);
    } else {
      std::fprintf(stderr, "r38_trust_bench: cannot read %s or %s; skipped\n", repro_wav.c_str(),
                   repro_text.c_str());
    }
  }
  for (long n = first; n < first + tapes; ++n) {
    const Model& model = all_models[static_cast<std::size_t>(n) % all_models.size()];
    // Each model in turn, at each sample rate in turn.
    const double rates[] = {44100, 48000, 22050, 44100};
    const double rate = rates[static_cast<std::size_t>(n) / all_models.size() % 4];
    Recording recording = random_tape(static_cast<unsigned>(n), rate, quick);
    std::mt19937 random(static_cast<unsigned>(n) * 2654435761u + 1);
    model.apply(recording, random);
    if (recording.samples.empty()) {
      std::fprintf(stderr, "r38_trust_bench: tape %ld: %s cannot be made here; skipped\n", n,
                   model.name.c_str());
      continue;
    }
    check("tape-" + std::to_string(n), model.name, recording, totals, save, repair);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  print(totals, seconds);
  return totals.all.wrong_good > 0 ? 1 : 0;
}
