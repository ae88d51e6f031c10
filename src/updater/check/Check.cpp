// The update check in steps: the plan, one request per endpoint, the manifest's download for this platform.
#include "updater/check/Check.h"

#include "base/Notice.h"
#include "updater/check/Manifest.h"
#include "updater/check/Url.h"

#include "base/Text.h"

#include <algorithm>

namespace quorbel::updater {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Keeps the whole body of a successful answer, up to the manifest's size limit; other answers are not read.
class BodyCollector final : public ResponseHandler {
  public:
    explicit BodyCollector(uint64_t limit) : m_limit(limit) {}

    std::string body;
    std::optional<std::string> refusal; // why the body was not read to its end

    bool on_head(const ResponseHead& head) override {
        if (head.status < 200 || head.status >= 300 || head.status == 204)
            return false;
        // A compressed body's length says nothing of what it expands to: the cap holds on the decoded
        // pieces.
        if (!head.encoded && head.content_length && *head.content_length > m_limit)
            return refuse();
        // Grown piece by piece, the text would take up to twice its size. A compressed body's length is no
        // bound on it, and may be anything.
        if (!head.encoded && head.content_length)
            body.reserve(*head.content_length);
        return true;
    }
    bool on_body(std::span<const uint8_t> piece) override {
        if (body.size() + piece.size() > m_limit)
            return refuse();
        body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    }

  private:
    bool refuse() {
        refusal = "the manifest is larger than " + size_text(m_limit);
        return false;
    }

    uint64_t m_limit;
};

// What one endpoint's answer comes to, when it does not end the check.
struct Answer {
    enum class Kind {
        NoContent, // 204: no update
        Skipped,   // another status: the next endpoint is asked
        Failed, // no answer, or not a manifest: the next endpoint is asked, and this is the failure if none
                // reads
        Read,
    } kind = Kind::Skipped;
    std::string error; // Failed
    Manifest manifest; // Read
    json raw;          // Read
    // Read: the body with the endpoint's validators, to be kept for the next check; none when the endpoint
    // sent no validator, or when the answer was a 304 and the kept manifest was read.
    std::optional<KeptManifest> to_keep = std::nullopt;
    // Read: what the manifest's signature vouches for; none for an unsigned one that this copy takes.
    std::optional<SignedWord> signed_word = std::nullopt;
    bool from_kept = false;  // Read or Failed: the kept manifest was read
    bool ends_check = false; // Failed: the kept manifest is not JSON (or past a cap), which ends the check
    // The response's status (0: none arrived) and its Retry-After, for the pace of asking the endpoint again.
    long status = 0;
    std::optional<std::string> retry_after;
};

Answer answer_of(Answer::Kind kind, std::string error = {}) {
    Answer answer;
    answer.kind = kind;
    answer.error = std::move(error);
    return answer;
}

bool names_header(const HeaderList& headers, std::string_view name) {
    return std::ranges::any_of(
        headers, [&](const auto& header) { return equals_ignoring_ascii_case(header.first, name); });
}

// The kept manifest to ask `url` about: only the one that came from there, and only when the caller does not
// ask a condition of its own.
const KeptManifest* kept_for(const std::optional<KeptManifest>& kept, const std::string& url,
                             const HeaderList& headers) {
    if (!kept || kept->url != url || names_header(headers, "If-None-Match") ||
        names_header(headers, "If-Modified-Since"))
        return nullptr;
    return &*kept;
}

void ask_about(HttpRequest& request, const KeptManifest& kept) {
    if (kept.etag)
        request.route.headers.emplace_back("If-None-Match", *kept.etag);
    if (kept.last_modified)
        request.route.headers.emplace_back("If-Modified-Since", *kept.last_modified);
}

// The expiry of the kept manifest, the last answer this copy accepted; none when nothing is kept or it
// carries none.
std::optional<DateTime> kept_expiry(const std::optional<KeptManifest>& kept, const Limits& limits) {
    if (!kept)
        return std::nullopt;
    auto received = read_manifest_body(kept->body, limits);
    if (!received || !received->manifest || !received->manifest->expires || !*received->manifest->expires)
        return std::nullopt;
    return **received->manifest->expires;
}

std::string body_fault_text(BodyFault fault, const std::string& url, const Limits& limits) {
    auto text = "error decoding response body for url (" + url + ")";
    if (fault == BodyFault::TooDeep)
        return text + ": the manifest nests deeper than " + std::to_string(limits.manifest_depth) + " levels";
    if (fault == BodyFault::TooManyValues)
        return text + ": the manifest holds more than " + std::to_string(limits.manifest_values) + " values";
    return text;
}

// How a check weighs a manifest's signature: the settings' rule, what this copy remembers, the trusted keys.
struct SignaturePolicy {
    SignatureRule rule;
    TrustRecord record;
    const ManifestVouch& vouch;
    const std::function<WallTime()>& now;
};

// Asks one endpoint, about the kept manifest when there is one for it. A manifest that reads but that its
// signature (or its absence) does not let through is not one, as a manifest without a version is not: the
// next endpoint is asked. A failure ends the whole check: the check was cancelled, the manifest was too
// large, the request could not be made, the body (or, after a 304, the kept manifest) could not be read or is
// not JSON.
Result<Answer> ask_endpoint(HttpRequest request, const Limits& limits, const KeptManifest* kept,
                            const SignaturePolicy& policy) {
    if (kept)
        ask_about(request, *kept);
    BodyCollector collector(limits.manifest_bytes);
    auto head = http_get(request, collector);
    if (request.cancel && request.cancel->load())
        return failure(cancelled());
    if (collector.refusal)
        return failure("request or response body error for url (" + request.url + "): " + *collector.refusal);
    if (!head) {
        // A proxy that refused the request refuses it for every endpoint: the next one is not asked.
        auto kind = head.error().kind;
        if (kind == HttpFailure::Builder || kind == HttpFailure::Body || kind == HttpFailure::ProxyRefused)
            return failure(head.error().text);
        return answer_of(Answer::Kind::Failed, head.error().text);
    }
    auto answer = [&](Answer::Kind kind, std::string error = {}) {
        auto made = answer_of(kind, std::move(error));
        made.status = head->status;
        made.retry_after = head->retry_after;
        return made;
    };
    if (head->status == 204)
        return answer(Answer::Kind::NoContent);
    // Not modified: the kept manifest, through the same reading as a body that just came. A 304 to a request
    // that asked no condition is a status like any other.
    bool from_kept = head->status == 304 && kept;
    if (!from_kept && (head->status < 200 || head->status >= 300))
        return answer(Answer::Kind::Skipped);
    std::string_view body = from_kept ? std::string_view(kept->body) : std::string_view(collector.body);
    auto received = read_manifest_body(body, limits);
    if (!received && !from_kept)
        return failure(body_fault_text(received.error(), request.url, limits));
    if (!received) {
        // As the same body from the endpoint would, it ends the check; the caller forgets it first.
        auto unreadable =
            answer(Answer::Kind::Failed, body_fault_text(received.error(), request.url, limits));
        unreadable.from_kept = true;
        unreadable.ends_check = true;
        return unreadable;
    }
    // Before any member is acted on: the bytes as they came (or as they were kept) against the signature.
    std::optional<SignedWord> signed_word;
    if (received->manifest) {
        auto weighed = weigh_signature(body, received->manifest->sequence, received->manifest->expires,
                                       policy.rule, policy.record, policy.vouch, policy.now());
        if (weighed)
            signed_word = *weighed;
        else
            received->manifest = failure(weighed.error());
        // A withdrawal takes copies back to an older release: a key retired to the others (but still trusted
        // for the rest) must not be able to force that.
        if (received->manifest && signed_word && signed_word->key != 0) {
            const auto& withdrawn = received->manifest->withdrawn;
            if (withdrawn && (!*withdrawn || !(*withdrawn)->empty()))
                received->manifest = failure("the manifest carries `withdrawn` but is not signed by this "
                                             "copy's primary key (`pubkey`)");
        }
    }
    if (!received->manifest) {
        auto failed = answer(Answer::Kind::Failed, received->manifest.error());
        failed.from_kept = from_kept;
        return failed;
    }
    auto read = answer(Answer::Kind::Read);
    read.signed_word = signed_word;
    read.manifest = std::move(*received->manifest);
    read.raw = std::move(received->raw);
    read.from_kept = from_kept;
    if (!from_kept && (head->etag || head->last_modified))
        read.to_keep = KeptManifest{request.url, head->etag, head->last_modified, std::move(collector.body)};
    return read;
}

// The download for this platform: the static form's entry under the platform key, or the dynamic form's.
Result<PlatformEntry> download_of(Manifest& manifest, const std::string& platform_key) {
    if (!manifest.platforms)
        return std::move(*manifest.dynamic);
    auto entry =
        std::ranges::find_if(*manifest.platforms, [&](const auto& e) { return e.first == platform_key; });
    if (entry == manifest.platforms->end())
        return failure("the platform `" + platform_key +
                       "` was not found on the response `platforms` object");
    return std::move(entry->second);
}

Result<Offer> offer_of(Answer read, const CheckPlan& plan, const Version& current) {
    auto download = TRY(download_of(read.manifest, plan.platform_key));
    Offer offer;
    offer.current_version = current.text();
    offer.version = read.manifest.version;
    if (read.manifest.pub_date)
        offer.date = TRY(format_rfc3339(*read.manifest.pub_date));
    offer.notes = std::move(read.manifest.notes);
    offer.archive = std::move(download.archive);
    offer.critical = read.manifest.critical;
    offer.unpacked_size = download.unpacked_size;
    for (auto& [from, delta] : download.deltas) {
        auto version = parse_version(from);
        if (version && version->text() == current.text()) {
            offer.delta = std::move(delta);
            break;
        }
    }
    offer.raw = std::move(read.raw);
    offer.target = plan.target;
    offer.platform_key = plan.platform_key;
    return offer;
}

// Whether the manifest lists `version` as withdrawn (a malformed list names none).
bool lists_withdrawn(const Manifest& manifest, const Version& version) {
    if (!manifest.withdrawn || !*manifest.withdrawn)
        return false;
    return std::ranges::any_of(**manifest.withdrawn,
                               [&](const Withdrawal& w) { return compare(w.version, version) == 0; });
}

// The way back from the running release when the manifest withdraws it: only a signed manifest that has not
// expired takes a copy back, and only to an earlier release.
std::optional<GoBackOffer> go_back_of(const Answer& read, const CheckPlan& plan, const Version& current,
                                      WallTime now) {
    if (!read.signed_word || expired(*read.signed_word, now) || !read.manifest.withdrawn)
        return std::nullopt;
    if (!*read.manifest.withdrawn) {
        notice("updater check",
               "the manifest's `withdrawn` is malformed: " + read.manifest.withdrawn->error());
        return std::nullopt;
    }
    for (const auto& withdrawal : **read.manifest.withdrawn) {
        if (compare(withdrawal.version, current) != 0)
            continue;
        if (compare(withdrawal.to, current) >= 0) {
            notice("updater check", "the manifest withdraws " + current.text() + " back to " +
                                        withdrawal.to.text() + ", which is not earlier: refused");
            return std::nullopt;
        }
        GoBackOffer back{current.text(), withdrawal.to, withdrawal.reason, std::nullopt,
                         std::nullopt,   plan.target,   plan.platform_key, plan.route};
        auto entry = std::ranges::find_if(withdrawal.platforms,
                                          [&](const auto& e) { return e.first == plan.platform_key; });
        if (entry != withdrawal.platforms.end()) {
            back.archive = entry->second.archive;
            back.unpacked_size = entry->second.unpacked_size;
        }
        return back;
    }
    return std::nullopt;
}

// Whether a staged rollout lets this copy take the release now. A halted or malformed rollout holds it back
// from every copy; a critical release and a check the user asked for skip the schedule.
bool rollout_lets_in(const Manifest& manifest, const CheckOptions& options, const RolloutPlace& place,
                     WallTime now) {
    if (!manifest.rollout)
        return true;
    if (!*manifest.rollout) {
        notice("update " + manifest.version.text() + " held back",
               "the manifest's rollout is malformed: " + manifest.rollout->error());
        return false;
    }
    const auto& rollout = **manifest.rollout;
    if (rollout.halted)
        return false;
    if (manifest.critical || options.user_asked)
        return true;
    auto bucket = place.bucket ? place.bucket() : rollout_buckets - 1;
    return rollout_admits(bucket, rollout_percent(rollout, now));
}

} // namespace

std::string_view build_target() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(__linux__)
    return "linux";
#elif defined(_WIN32)
    return "windows";
#else
#error "unknown build target"
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#else
#error "unknown build processor"
#endif
}

Result<CheckPlan> plan_check(const Settings& settings, const CheckOptions& options,
                             const CheckContext& context) {
    CheckPlan plan;
    plan.route.headers = TRY(merge_headers(options.headers));
    if (options.proxy)
        plan.route.proxy = TRY(parse_absolute_url(*options.proxy)).text;
    plan.route.extra_ca_file = context.extra_ca_file;
    plan.route.limits = context.limits;
    plan.route.insecure_transport = settings.insecure_transport;
    plan.route.proxies_for = context.proxies_for;
    plan.target = build_target();
    plan.platform_key = plan.target + "-" + std::string(build_arch());
    if (options.target) {
        plan.target = *options.target;
        plan.platform_key = *options.target;
    }
    if (settings.endpoints.empty())
        return failure("Updater does not have any endpoints set.");
    return plan;
}

Result<std::optional<Update>> check_for_update(const Settings& settings, const CheckOptions& options,
                                               const CheckContext& context) {
    auto plan = TRY(plan_check(settings, options, context));
    return check_for_update(settings, plan, options, context);
}

Result<std::optional<Update>> check_for_update(const Settings& settings, const CheckPlan& plan,
                                               const CheckOptions& options, const CheckContext& context) {
    auto request = request_over(plan.route, "", "application/json");
    request.timeout = options.timeout;
    request.cancel = options.cancel;
    // The caller's time limit, when given, is the one the check keeps.
    if (!options.timeout)
        request.deadline = context.limits.check_total;
    // A check compressed into a few bytes could expand past every cap: the caps hold on the decoded body.
    request.compression = HttpRequest::Compression::Accepted;
    auto version_text = encode_version(context.current_version.text());
    const auto& memory = context.manifests;
    auto kept = memory.recall ? memory.recall() : std::nullopt;
    auto record = settings.manifest_signature != SignatureRule::Off && context.trust.recall
                      ? context.trust.recall()
                      : TrustRecord{};
    SignaturePolicy policy{settings.manifest_signature, record, context.vouch, context.now};
    std::optional<std::string> last_error;
    std::optional<Answer> read;
    // Of the endpoints that wait (or answered that they should be waited for): the shortest wait, and whether
    // any server asked for one. Told only when every endpoint waits.
    std::optional<Deferral> soonest;
    bool every_one_waits = true;
    auto waits = [&](Deferral deferral) {
        if (soonest) {
            deferral.left = std::min(deferral.left, soonest->left);
            deferral.by_server = deferral.by_server || soonest->by_server;
        }
        soonest = deferral;
    };
    for (const auto& endpoint : settings.endpoints) {
        if (context.pace) {
            if (auto deferral = context.pace->deferral(endpoint, context.now())) {
                waits(*deferral);
                continue;
            }
        }
        request.url =
            TRY(parse_absolute_url(expand_endpoint(endpoint, version_text, plan.target, build_arch()))).text;
        auto answer = TRY(ask_endpoint(request, context.limits,
                                       kept_for(kept, request.url, request.route.headers), policy));
        auto now = context.now();
        auto word = word_of_answer(answer.status, answer.retry_after, now);
        if (context.pace)
            context.pace->heard(endpoint, word, now);
        if (word.kind == ServerWord::Kind::Later)
            waits({word.retry_after, true});
        else
            every_one_waits = false;
        // A kept manifest that does not read now would be the answer to every later check: it goes, and the
        // next check asks for the whole manifest.
        if (answer.from_kept && answer.kind != Answer::Kind::Read && memory.forget)
            memory.forget();
        if (answer.ends_check)
            return failure(answer.error);
        if (answer.kind == Answer::Kind::NoContent)
            return std::optional<Update>();
        if (answer.kind == Answer::Kind::Failed)
            last_error = std::move(answer.error);
        if (answer.kind != Answer::Kind::Read)
            continue;
        read = std::move(answer);
        last_error.reset();
        break;
    }
    // Kept whether or not it offers anything: the next start's check then costs a 304. An endpoint that now
    // sends no validator has nothing to be asked about.
    if (read && !read->from_kept) {
        if (read->to_keep && memory.keep)
            memory.keep(*read->to_keep);
        else if (!read->to_keep && kept && kept->url == request.url && memory.forget)
            memory.forget();
    }
    // Accepted whatever it offers, a halted release too: an older manifest cannot lift the halt.
    if (read && read->signed_word && context.trust.keep &&
        (record.kind != TrustRecord::Kind::Signed || read->signed_word->sequence > record.sequence))
        context.trust.keep(read->signed_word->sequence);
    if (!read && every_one_waits && soonest) {
        // Waiting is no answer either: a copy whose last answer has expired says so while it waits.
        if (auto expires = kept_expiry(kept, context.limits);
            expires && expired({0, *expires, 0}, context.now()))
            write_error_line(expired_answer_text(context.app_name, *expires));
        return failure(Error(later_text(context.app_name, *soonest), ErrorKind::Later));
    }
    if (last_error)
        return failure(*last_error);
    if (!read)
        return failure("Could not fetch a valid release JSON from the remote");
    // Nothing newer offered: the running release may be one its publisher withdrew.
    auto nothing_newer = compare(read->manifest.version, context.current_version) <= 0;
    if (nothing_newer && context.withdrawn) {
        if (auto back = go_back_of(*read, plan, context.current_version, context.now())) {
            context.withdrawn(*back);
            return std::optional<Update>();
        }
    }
    if (nothing_newer || lists_withdrawn(read->manifest, read->manifest.version) ||
        !rollout_lets_in(read->manifest, options, context.rollout, context.now())) {
        // An expired answer that offers nothing may be an old one served again: no word that this copy is up
        // to date.
        if (read->signed_word && expired(*read->signed_word, context.now())) {
            auto text = expired_answer_text(context.app_name, read->signed_word->expires);
            write_error_line(text);
            return failure(Error(std::move(text), ErrorKind::Stale));
        }
        return std::optional<Update>();
    }
    auto offer = TRY(offer_of(std::move(*read), plan, context.current_version));
    return std::optional<Update>(Update{std::move(offer), plan.route});
}

std::string update_record(const Offer& update, uint32_t rid, const ordered_json& more) {
    // The notes and the manifest may be most of the memory a check holds: each is written once, and the
    // manifest where it is rather than copied into the record.
    auto text = [&] {
        ordered_json record;
        record["rid"] = rid;
        record["currentVersion"] = update.current_version;
        record["version"] = update.version.text();
        record["date"] = update.date ? ordered_json(*update.date) : ordered_json(nullptr);
        record["body"] = update.notes ? ordered_json(*update.notes) : ordered_json(nullptr);
        return record.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }();
    auto raw = update.raw.dump(-1, ' ', false, json::error_handler_t::replace);
    constexpr std::string_view raw_key = R"(,"rawJson":)";
    text.pop_back(); // the closing brace
    text.reserve(text.size() + raw_key.size() + raw.size() + 1);
    text.append(raw_key).append(raw);
    // The added members follow the manifest, so that the documented members keep their places.
    if (more.is_object() && !more.empty()) {
        auto added = more.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        added.front() = ','; // in place of the opening brace; the closing one ends the record
        text.append(added);
    } else {
        text.push_back('}');
    }
    return text;
}

} // namespace quorbel::updater
