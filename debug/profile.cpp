/*
 * Turns a profile into gzip-compressed pprof bytes and subtracts one profile from another.
 * Encoding writes samples straight to the output, while the locations, functions and texts they
 * refer to gather in side buffers and tables that are appended later. Messages refer to each other
 * by id or string index, so this order is valid, but the string table may be written only after
 * the last text has been indexed. Subtraction works on the unencoded form, so its result can be
 * encoded like any other profile.
 */
#include "debug/profile.h"

#include <zlib.h>

#include <chrono>
#include <map>
#include <tuple>
#include <unordered_map>

#include "debug/symbolizer.h"

namespace ostrel::debug {
namespace {

// A protocol-buffer message under construction (the wire format: varints,
// and length-delimited fields for strings, messages and packed numbers).
class Message {
 public:
  // Seven bits a byte, lowest first, with the top bit set on every byte but the last: 300 becomes
  // 0xAC 0x02.
  void Varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // The field number sits above three bits of wire type: field 2 with type 2 gives 18.
  void Key(int field, int wire_type) { Varint(static_cast<std::uint64_t>(field) << 3 | wire_type); }
  // Zero values are left out, as proto3 does.
  void Uint(int field, std::uint64_t v) {
    if (v == 0)
      return;
    Key(field, 0);
    Varint(v);
  }
  // A negative value wraps to a large unsigned one and takes ten bytes, which is how int64 fields
  // are encoded.
  void Int(int field, std::int64_t v) { Uint(field, static_cast<std::uint64_t>(v)); }
  void Bool(int field, bool v) { Uint(field, v ? 1 : 0); }
  // Unlike Uint, this writes the field even when it is empty. The string table relies on that:
  // leaving out its empty entry 0 would shift every index by one.
  void Bytes(int field, std::string_view bytes) {
    Key(field, 2);
    Varint(bytes.size());
    out_.append(bytes);
  }
  void Sub(int field, const Message& m) { Bytes(field, m.out_); }
  template <class T>
  void Packed(int field, const std::vector<T>& values) {
    // An empty list writes no field, but zeros inside a list are kept, because sample values are
    // matched to the sample types by position.
    if (values.empty())
      return;
    Message inner;
    for (T v : values)
      inner.Varint(static_cast<std::uint64_t>(v));
    Sub(field, inner);
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Texts of the profile, each stored once; index 0 is the empty text.
class StringTable {
 public:
  // The empty text must come first: Uint leaves out an index of 0, and a reader takes the missing
  // field as 0, which is this entry.
  StringTable() { Index(""); }
  std::int64_t Index(const std::string& s) {
    // The size before the push is the position the new text is about to get.
    auto [it, inserted] = index_.try_emplace(s, static_cast<std::int64_t>(strings_.size()));
    if (inserted)
      strings_.push_back(s);
    return it->second;
  }
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::unordered_map<std::string, std::int64_t> index_;
  std::vector<std::string> strings_;
};

Message ValueTypeMessage(StringTable& st, const ValueType& vt) {
  Message m;
  m.Int(1, st.Index(vt.type));
  m.Int(2, st.Index(vt.unit));
  return m;
}

using SampleKey = std::tuple<std::vector<std::uint64_t>, std::vector<SourcePosition>,
                             std::vector<std::pair<std::string, std::string>>>;

}  // namespace

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string EncodeProfileProto(const Profile& p) {
  StringTable st;
  Message out;
  for (const ValueType& vt : p.sample_types)
    out.Sub(1, ValueTypeMessage(st, vt));

  std::vector<CodeMapping> mappings = CodeMappings();
  // Ids are the position in `mappings` plus one. 0 means that no mapping holds the address, and
  // Uint then leaves the field out.
  auto mapping_of = [&](std::uint64_t address) -> std::uint64_t {
    for (std::size_t i = 0; i < mappings.size(); ++i) {
      if (address >= mappings[i].start && address < mappings[i].limit)
        return i + 1;
    }
    return 0;
  };

  // Locations and functions, numbered from 1 in order of first use.
  std::unordered_map<std::uint64_t, std::uint64_t> location_ids;
  std::map<std::pair<std::string, std::string>, std::uint64_t> function_ids;
  Message locations;
  Message functions;
  std::vector<bool> mapping_symbolized(mappings.size(), false);
  auto function_of = [&](const std::string& name, const std::string& file) {
    // The size is read before the insertion, so the first function gets id 1; pprof reserves 0.
    auto [fit, new_function] = function_ids.try_emplace({name, file}, function_ids.size() + 1);
    if (new_function) {
      Message fn;
      fn.Uint(1, fit->second);
      fn.Int(2, st.Index(name));
      // The name and the system name get the same text.
      fn.Int(3, st.Index(name));
      fn.Int(4, st.Index(file));
      functions.Sub(5, fn);
    }
    return fit->second;
  };
  std::map<SourcePosition, std::uint64_t> position_ids;
  // Shared by both kinds of location, so an id given to a source position never equals one given
  // to an address.
  std::uint64_t next_location = 1;
  auto position_location = [&](const SourcePosition& pos) {
    auto [it, inserted] = position_ids.try_emplace(pos, 0);
    if (!inserted)
      return it->second;
    it->second = next_location++;
    Message loc;
    loc.Uint(1, it->second);
    Message line;
    line.Uint(1, function_of(pos.function, pos.file));
    line.Int(2, pos.line);
    loc.Sub(4, line);
    locations.Sub(4, loc);
    return it->second;
  };
  auto location_of = [&](std::uint64_t address) {
    auto [it, inserted] = location_ids.try_emplace(address, 0);
    if (!inserted)
      return it->second;
    it->second = next_location++;
    Message loc;
    loc.Uint(1, it->second);
    std::uint64_t mapping = mapping_of(address);
    loc.Uint(2, mapping);
    loc.Uint(3, address);
    // An address inside inlined code gives several lines, innermost first. One without frames
    // still becomes a location, with its address alone.
    for (const SourceFrame& f : SymbolizeAddress(address)) {
      Message line;
      line.Uint(1, function_of(f.function, f.file));
      line.Int(2, f.line);
      loc.Sub(4, line);
      if (mapping != 0)
        mapping_symbolized[mapping - 1] = true;
    }
    locations.Sub(4, loc);
    return it->second;
  };

  for (const Sample& s : p.samples) {
    Message sample;
    std::vector<std::uint64_t> ids;
    ids.reserve(s.stack.size());
    for (std::uint64_t address : s.stack)
      ids.push_back(location_of(address));
    if (s.stack.empty()) {
      for (const SourcePosition& pos : s.positions)
        ids.push_back(position_location(pos));
    }
    sample.Packed(1, ids);
    sample.Packed(2, s.values);
    for (const auto& [key, value] : s.labels) {
      Message label;
      label.Int(1, st.Index(key));
      label.Int(2, st.Index(value));
      sample.Sub(3, label);
    }
    out.Sub(2, sample);
  }
  // Comes after the samples, because the symbolized flags are final only then. Every mapping is
  // written, used or not, so that i + 1 agrees with mapping_of.
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    const CodeMapping& cm = mappings[i];
    Message m;
    m.Uint(1, i + 1);
    m.Uint(2, cm.start);
    m.Uint(3, cm.limit);
    m.Uint(4, cm.offset);
    m.Int(5, st.Index(cm.file));
    m.Int(6, st.Index(cm.build_id));
    // Functions, file names, line numbers and inlined frames: a single symbolized address in the
    // mapping sets all four flags.
    m.Bool(7, mapping_symbolized[i]);
    m.Bool(8, mapping_symbolized[i]);
    m.Bool(9, mapping_symbolized[i]);
    m.Bool(10, mapping_symbolized[i]);
    out.Sub(3, m);
  }
  // Both buffers already hold complete fields with their keys, so appending the bytes is enough.
  out.bytes() += locations.bytes();
  out.bytes() += functions.bytes();

  // The remaining texts are indexed here, ahead of the loop that writes the table. A text first
  // indexed after it would get a number with no entry behind it.
  std::vector<std::int64_t> comments;
  comments.reserve(p.comments.size());
  for (const std::string& c : p.comments)
    comments.push_back(st.Index(c));
  std::int64_t period_type_unit = st.Index(p.period_type.unit);
  std::int64_t period_type_type = st.Index(p.period_type.type);
  std::int64_t default_type = p.default_sample_type.empty() ? 0 : st.Index(p.default_sample_type);
  for (const std::string& s : st.strings())
    out.Bytes(6, s);
  out.Int(9, p.time_nanos);
  out.Int(10, p.duration_nanos);
  Message period_type;
  period_type.Int(1, period_type_type);
  period_type.Int(2, period_type_unit);
  out.Sub(11, period_type);
  out.Int(12, p.period);
  for (std::int64_t c : comments) {
    // Key and Varint are used directly because Int would drop an empty comment, whose index is 0.
    out.Key(13, 0);
    out.Varint(static_cast<std::uint64_t>(c));
  }
  out.Int(14, default_type);
  // bytes() returns a reference, so without the move the whole buffer would be copied.
  return std::move(out.bytes());
}

Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 + 16: a gzip wrapper around the deflate stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("gzip: init failed");
  std::string out;
  // Room for the complete result, so that one deflate call with Z_FINISH can do all the work and
  // anything but Z_STREAM_END counts as a failure.
  out.resize(deflateBound(&z, data.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  std::size_t produced = out.size() - z.avail_out;
  // Runs before `rc` is checked, so that the failure path frees the stream's memory too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END)
    return Error("gzip: deflate failed");
  out.resize(produced);
  return out;
}

Result<std::string> EncodeProfile(const Profile& profile) {
  return Gzip(EncodeProfileProto(profile));
}

Result<Profile> SubtractProfile(const Profile& before, const Profile& after) {
  if (before.sample_types.size() != after.sample_types.size())
    return Error("profiles have different sample types");
  // Types are compared place by place, since values are later subtracted by index; the same types
  // in another order are refused.
  for (std::size_t i = 0; i < before.sample_types.size(); ++i) {
    if (before.sample_types[i].type != after.sample_types[i].type ||
        before.sample_types[i].unit != after.sample_types[i].unit) {
      return Error("profiles have different sample types");
    }
  }
  Profile out = after;
  out.samples.clear();
  std::map<SampleKey, std::vector<std::int64_t>> merged;
  // `merged` is sorted by key; this list keeps the order of first appearance, with the samples of
  // `before` ahead of those found only in `after`.
  std::vector<SampleKey> order;
  // Samples with an equal key add up, also within one profile. With 5 in `before` and 8 in `after`
  // the sum is -5 + 8 = 3; a sample found only in `before` stays at -5. Missing values count as 0.
  auto add = [&](const Sample& s, std::int64_t sign) {
    SampleKey key{s.stack, s.positions, s.labels};
    auto [it, inserted] =
        merged.try_emplace(key, std::vector<std::int64_t>(after.sample_types.size(), 0));
    if (inserted)
      order.push_back(key);
    for (std::size_t i = 0; i < s.values.size() && i < it->second.size(); ++i)
      it->second[i] += sign * s.values[i];
  };
  for (const Sample& s : before.samples)
    add(s, -1);
  for (const Sample& s : after.samples)
    add(s, 1);
  for (const SampleKey& key : order) {
    const std::vector<std::int64_t>& values = merged[key];
    bool all_zero = true;
    for (std::int64_t v : values)
      all_zero = all_zero && v == 0;
    if (all_zero)
      continue;
    out.samples.push_back(Sample{std::get<0>(key), std::get<1>(key), values, std::get<2>(key)});
  }
  out.time_nanos = after.time_nanos;
  // The span between the two snapshots replaces the duration copied from `after`.
  out.duration_nanos = after.time_nanos - before.time_nanos;
  return out;
}

}  // namespace ostrel::debug
