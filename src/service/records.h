// Records of the service's player catalogue, with their JSON keys.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace cv {

using json::field;

// The record's JSON shape is the tuple from jsonFields(), which pairs each key with a pointer to
// the member that holds its value. A member left out of that tuple has no key, so a new one must
// be added in both places.
struct ManifestServer {
  std::string tenantSlug, serverSlug, name, description, connectAddress;
  // Static, so the key table can be had without a record; the member pointers are bound to an
  // object only when a value is read or written through them. The key strings are the external
  // contract: a member can be renamed freely, a key cannot.
  static constexpr auto jsonFields() {
    return std::make_tuple(field("tenantSlug", &ManifestServer::tenantSlug),
                           field("serverSlug", &ManifestServer::serverSlug), field("name", &ManifestServer::name),
                           field("description", &ManifestServer::description),
                           field("connectAddress", &ManifestServer::connectAddress));
  }
};

struct ManifestBlueprint {
  std::string slug, name, gameVersion, testedGameVersion, testedGameBuildID, manifestFingerprint;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("slug", &ManifestBlueprint::slug), field("name", &ManifestBlueprint::name),
                           field("gameVersion", &ManifestBlueprint::gameVersion),
                           field("testedGameVersion", &ManifestBlueprint::testedGameVersion),
                           field("testedGameBuildId", &ManifestBlueprint::testedGameBuildID),
                           field("manifestFingerprint", &ManifestBlueprint::manifestFingerprint));
  }
};

// The records of the server list carry those of the manifest, keys first,
// and a few more.
struct ServerBlueprint : ManifestBlueprint {
  // Starts at 0 because an int64_t without an initializer would be indeterminate in a
  // default-initialized record; the strings start empty by themselves.
  int64_t clientModCount = 0;
  // Hides the base's function of the same name, so the base tuple has to be joined in explicitly;
  // without tuple_cat the six inherited keys would be lost. The result is 6 + 1 = 7 keys in one
  // flat object, not a nested one. Pointers to base members work on the derived record as they
  // are.
  static constexpr auto jsonFields() {
    return std::tuple_cat(ManifestBlueprint::jsonFields(),
                          std::make_tuple(field("clientModCount", &ServerBlueprint::clientModCount)));
  }
};

struct ServerSummary : ManifestServer {
  // The key differs from the member's name: monitorLastConnectedUtc. The time is held as text, and
  // nothing here parses or checks it.
  std::string monitorLastSeen;
  // The derived type, so the nested object also has clientModCount, which the blueprint inside
  // ServerManifest does not.
  ServerBlueprint blueprint;
  static constexpr auto jsonFields() {
    return std::tuple_cat(ManifestServer::jsonFields(),
                          std::make_tuple(field("monitorLastConnectedUtc", &ServerSummary::monitorLastSeen),
                                          field("blueprint", &ServerSummary::blueprint)));
  }
};

struct SourceManifest {
  std::string path, name, displayName, version;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("path", &SourceManifest::path), field("name", &SourceManifest::name),
                           field("displayName", &SourceManifest::displayName),
                           field("version", &SourceManifest::version));
  }
};

// Carries two parallel sets of digest, chunk size and chunk digests, one for the package and one
// for the source. They describe separate byte sequences, so a chunk size must be used only with
// the digest list of its own set.
struct ClientArtifact {
  std::string canonicalID, displayName, version, fileName, sha256, packageSHA;
  // 0 in a record that was never filled, so it has to be ruled out before dividing a length by it.
  int64_t packageChunkSize = 0;
  json::List<std::string> packageChunks;
  std::string side;
  int64_t sizeBytes = 0;
  std::string packageURL, deliveryMode, provider, providerPage, providerProject, providerFile, providerDelivery,
      sourceSHA;
  int64_t sourceSize = 0;
  int64_t sourceChunkSize = 0;
  // The list's length has to agree with sourceSize and sourceChunkSize, which the record does not
  // enforce. With one digest per chunk, 10 bytes in chunks of 4 make chunks of 4, 4 and 2 bytes,
  // hence three digests.
  json::List<std::string> sourceChunks;
  std::string archiveFormat, providerResolve;
  json::List<SourceManifest> sourceManifests;

  static constexpr auto jsonFields() {
    using A = ClientArtifact;
    // Most of these members are strings, so their pointers have the same type: a key paired with
    // the wrong string still compiles and silently swaps two values. Check each pair by eye when
    // editing.
    return std::make_tuple(
        field("canonicalId", &A::canonicalID), field("displayName", &A::displayName), field("version", &A::version),
        field("fileName", &A::fileName), field("sha256", &A::sha256), field("packageSha256", &A::packageSHA),
        field("packageChunkSizeBytes", &A::packageChunkSize), field("packageChunkSha256", &A::packageChunks),
        field("side", &A::side), field("sizeBytes", &A::sizeBytes), field("packageUrl", &A::packageURL),
        field("deliveryMode", &A::deliveryMode), field("provider", &A::provider),
        field("providerPage", &A::providerPage), field("providerProjectId", &A::providerProject),
        field("providerFileId", &A::providerFile), field("providerDelivery", &A::providerDelivery),
        field("sourceSha256", &A::sourceSHA), field("sourceSizeBytes", &A::sourceSize),
        field("sourceChunkSizeBytes", &A::sourceChunkSize), field("sourceChunkSha256", &A::sourceChunks),
        field("archiveFormat", &A::archiveFormat), field("providerResolveUrl", &A::providerResolve),
        field("sourceManifests", &A::sourceManifests));
  }
};

// Uses the plain base records, so neither monitorLastConnectedUtc nor clientModCount appears at
// this level or in the two nested objects.
struct ServerManifest {
  ManifestServer server;
  ManifestBlueprint blueprint;
  json::List<ClientArtifact> clientArtifacts;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("server", &ServerManifest::server), field("blueprint", &ServerManifest::blueprint),
                           field("clientArtifacts", &ServerManifest::clientArtifacts));
  }
};

// Not derived from ManifestBlueprint, though it repeats all six of its keys. A key changed there
// does not follow here and has to be changed by hand.
struct BlueprintSummary {
  std::string id, slug, name, summary, gameVersion, testedGameVersion, testedGameBuildID;
  int64_t modCount = 0;
  int64_t clientModCount = 0;
  std::string manifestFingerprint, validatedAt, workerVersion;
  static constexpr auto jsonFields() {
    using B = BlueprintSummary;
    return std::make_tuple(
        field("id", &B::id), field("slug", &B::slug), field("name", &B::name), field("summary", &B::summary),
        field("gameVersion", &B::gameVersion), field("testedGameVersion", &B::testedGameVersion),
        field("testedGameBuildId", &B::testedGameBuildID), field("modCount", &B::modCount),
        field("clientModCount", &B::clientModCount), field("manifestFingerprint", &B::manifestFingerprint),
        field("validatedAt", &B::validatedAt), field("workerVersion", &B::workerVersion));
  }
};

// Also the base of LibraryMod, so a key added here shows up in the library's records as well as in
// BlueprintDetail.
struct BlueprintEntry {
  std::string canonicalID, displayName, provider, version, side, sha256;
  static constexpr auto jsonFields() {
    using E = BlueprintEntry;
    return std::make_tuple(field("canonicalId", &E::canonicalID), field("displayName", &E::displayName),
                           field("provider", &E::provider), field("version", &E::version), field("side", &E::side),
                           field("sha256", &E::sha256));
  }
};

struct BlueprintDetail {
  std::string slug, name, summary, gameVersion;
  json::List<BlueprintEntry> entries;
  static constexpr auto jsonFields() {
    using D = BlueprintDetail;
    return std::make_tuple(field("slug", &D::slug), field("name", &D::name), field("summary", &D::summary),
                           field("gameVersion", &D::gameVersion), field("entries", &D::entries));
  }
};

// A short reference instead of a whole BlueprintDetail, which keeps a mod's record from nesting
// the entries of every blueprint that holds it.
struct LibraryBlueprintRef {
  std::string slug, name, testedGameVersion;
  static constexpr auto jsonFields() {
    return std::make_tuple(field("slug", &LibraryBlueprintRef::slug), field("name", &LibraryBlueprintRef::name),
                           field("testedGameVersion", &LibraryBlueprintRef::testedGameVersion));
  }
};

// A mod of the library: an entry of the blueprints, with the blueprints that
// hold it.
struct LibraryMod : BlueprintEntry {
  json::List<LibraryBlueprintRef> blueprints;
  static constexpr auto jsonFields() {
    // The six keys of the entry come first and blueprints is the seventh, all in the same object.
    return std::tuple_cat(BlueprintEntry::jsonFields(), std::make_tuple(field("blueprints", &LibraryMod::blueprints)));
  }
};

// An empty text is also the default state, so it alone cannot tell an unfilled record from one
// whose error was sent empty.
struct ServiceErrorBody {
  std::string error;
  static constexpr auto jsonFields() { return std::make_tuple(field("error", &ServiceErrorBody::error)); }
};

}  // namespace cv
