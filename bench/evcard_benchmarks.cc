// The vCard baselines: Evolution's EVCard reading the same cards with every attribute
// taken (it parses lazily, so every attribute, parameter and value is walked, values
// decoded) and serialising them as vCard 3.0. Built only with AB_BENCH_EVCARD.
#include <benchmark/benchmark.h>

#include "bench/bench_common.h"

#ifdef AB_BENCH_EVCARD
#include <libebook-contacts/libebook-contacts.h>
#endif

namespace bench {

#ifdef AB_BENCH_EVCARD
namespace {

// Takes every attribute of the card: name, group, parameters with their values, and every
// value decoded. Returns the number of bytes seen, so that nothing is optimised away.
size_t TakeEverything(EVCard* card) {
  size_t seen = 0;
  for (GList* a = e_vcard_get_attributes(card); a != nullptr; a = a->next) {
    EVCardAttribute* attribute = static_cast<EVCardAttribute*>(a->data);
    const char* name = e_vcard_attribute_get_name(attribute);
    const char* group = e_vcard_attribute_get_group(attribute);
    seen += (name ? 1 : 0) + (group ? 1 : 0);
    for (GList* p = e_vcard_attribute_get_params(attribute); p != nullptr; p = p->next) {
      EVCardAttributeParam* param = static_cast<EVCardAttributeParam*>(p->data);
      seen += e_vcard_attribute_param_get_name(param) ? 1 : 0;
      for (GList* v = e_vcard_attribute_param_get_values(param); v != nullptr; v = v->next) {
        seen += v->data ? 1 : 0;
      }
    }
    for (GList* v = e_vcard_attribute_get_values(attribute); v != nullptr; v = v->next) {
      seen += v->data ? 1 : 0;
    }
    for (GList* v = e_vcard_attribute_get_values_decoded(attribute); v != nullptr; v = v->next) {
      seen += static_cast<GString*>(v->data)->len;
    }
  }
  return seen;
}

void VCardReadEVCard(benchmark::State& state) {
  const std::vector<std::string>& cards = Data().cards;
  size_t seen = 0;
  for (auto _ : state) {
    for (const std::string& text : cards) {
      EVCard* card = e_vcard_new_from_string(text.c_str());
      seen += TakeEverything(card);
      g_object_unref(card);
    }
  }
  benchmark::DoNotOptimize(seen);
  state.counters["cards"] = static_cast<double>(cards.size());
}

void VCardWriteEVCard(benchmark::State& state) {
  std::vector<EVCard*> parsed;
  for (const std::string& text : Data().cards) {
    EVCard* card = e_vcard_new_from_string(text.c_str());
    TakeEverything(card);  // parsed whole, so that writing serialises the attributes
    parsed.push_back(card);
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (EVCard* card : parsed) {
      char* out = e_vcard_to_string(card, EVC_FORMAT_VCARD_30);
      bytes += static_cast<int64_t>(strlen(out));
      g_free(out);
    }
  }
  for (EVCard* card : parsed) g_object_unref(card);
  state.counters["cards"] = static_cast<double>(parsed.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace

void RegisterEVCard() {
  benchmark::RegisterBenchmark("vcard_read/evcard", VCardReadEVCard)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("vcard_write/evcard", VCardWriteEVCard)
      ->Unit(benchmark::kMillisecond);
}
#else
void RegisterEVCard() {}
#endif

}  // namespace bench
