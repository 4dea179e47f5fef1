// Checks shared by handlers of different formats.
#include "client/protocol/mlkem768.h"
#include "client/protocol/poprf.h"
#include "tests/vectors/runner/runner.h"

namespace quillet::vectors::common {

namespace p = quillet::protocol;

// Runs both checkPublicKey and encapsulate on the key before checking either result, and requires
// each to agree with the vector's verdict. The message is a fixed filler of kMessageBytes bytes,
// because only whether encapsulate accepts the key matters here.
void mlkemEkVerdict(ByteView ek, bool valid) {
  bool checked = p::mlkem768::checkPublicKey(ek);
  Bytes m(p::mlkem768::kMessageBytes, 0x42);
  bool encapsulated = p::mlkem768::encapsulate(ek, m).has_value();
  expect(checked == valid, valid ? "checkPublicKey refused a sound key" : "checkPublicKey accepted a bad key");
  expect(encapsulated == valid, valid ? "encapsulate refused a sound key" : "encapsulate accepted a bad key");
}

// Each step is checked against the vector's own inputs, so a fault shows in
// the step that has it: Blind per input, BlindEvaluate over the batch with
// one proof, Finalize of the batch, and Evaluate per input.
void poprfBatch(const PoprfCase& c) {
  // Every per-element list must be non-empty and as long as the inputs, so the index i used across
  // all of them below stays in range.
  std::size_t n = c.inputs.size();
  if (n == 0 || c.blinds.size() != n || c.blindedElements.size() != n || c.evaluatedElements.size() != n ||
      c.outputs.size() != n)
    throw VectorError("the per-element lists differ in length or are empty");
  // Finalize takes one tweaked key for the whole batch, and the one kept is from the last Blind
  // call.
  Bytes tweakedKey;
  for (std::size_t i = 0; i < n; ++i) {
    auto b = p::poprf::blindWithScalar(c.inputs[i], c.info, c.pk, c.blinds[i]);
    expect(b.has_value(), "Blind refused input " + std::to_string(i));
    expectBytes("BlindedElement[" + std::to_string(i) + "]", b->blindedElement, c.blindedElements[i]);
    tweakedKey = b->tweakedKey;
  }
  // BlindEvaluate is fed the vector's blinded elements, not the ones computed above, so a fault in
  // Blind is not also reported as a fault here.
  auto ev = p::poprf::blindEvaluateBatchWithScalar(c.sk, c.blindedElements, c.info, c.proofRandomScalar);
  expect(ev.has_value(), "BlindEvaluate refused");
  expect(ev->evaluatedElements.size() == n, "BlindEvaluate gave the wrong number of elements");
  for (std::size_t i = 0; i < n; ++i)
    expectBytes("EvaluationElement[" + std::to_string(i) + "]", ev->evaluatedElements[i], c.evaluatedElements[i]);
  expectBytes("Proof", ev->proof, c.proof);
  // Likewise, Finalize gets the vector's evaluated elements and proof rather than those just
  // produced.
  auto out =
      p::poprf::finalizeBatch(c.inputs, c.blinds, c.evaluatedElements, c.blindedElements, c.proof, c.info, tweakedKey);
  expect(out.has_value(), "Finalize refused the proof");
  expect(out->size() == n, "Finalize gave the wrong number of outputs");
  for (std::size_t i = 0; i < n; ++i) {
    expectBytes("Output[" + std::to_string(i) + "]", (*out)[i], c.outputs[i]);
    // The unblinded Evaluate with the secret key must reach the same output as the blinded route
    // for the same input and info.
    auto direct = p::poprf::evaluate(c.sk, c.inputs[i], c.info);
    expect(direct.has_value(), "Evaluate refused input " + std::to_string(i));
    expectBytes("Evaluate[" + std::to_string(i) + "]", *direct, c.outputs[i]);
  }
}

// scrypt's working memory is 128 * r * N bytes, so a case runs by default only when that fits in
// 256 MiB. The limit is divided down instead of multiplying n, so it cannot overflow, and r == 0
// never counts as small. For example, with r = 8 the bound is 268435456 / 128 / 8 = 262144, so N =
// 16384 (16 MiB) runs, while N = 1048576 (1 GiB) runs only when slow cases are wanted.
bool scryptRuns(std::uint64_t n, std::uint64_t r) {
  constexpr std::uint64_t kLimit = 256ull << 20;
  bool small = r != 0 && n <= kLimit / 128 / r;
  return small || slowCasesWanted();
}

}  // namespace quillet::vectors::common
