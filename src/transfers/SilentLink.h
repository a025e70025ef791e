#pragma once

#include "engine/TTransT.h"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lodestrum::transfers {

// A variable as the calculator lists it (or as the user names it, for a
// model without a listing).
struct CalcVariable {
    std::string Folder; // TI-89/92: the folder's name bytes; empty on the other models
    std::string Name;   // the name bytes as the calculator keeps them
    uint8_t TypeId = 0;
    uint32_t Size = 0; // data bytes, as the calculator reports them
    bool Archived = false;
    bool Locked = false;
};

struct CalcListing {
    std::vector<CalcVariable> Variables;
    std::optional<uint32_t> FreeMemory; // where the calculator reports it
};

// Models (by CalcType) that answer a listing request and take a variable
// announced with a request-to-send. Every model answers a request by name.
bool CanList(uint8_t calcType);
bool CanSendSilently(uint8_t calcType);
// The message for a model that cannot list its memory.
std::string NoListingMessage(uint8_t calcType);
// "TI-85", "TI-89 / TI-92 Plus"...
std::string ModelName(uint8_t calcType);

// A refusal or a fault in the calculator's answer, worded for the user.
class LinkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The data of a request packet (REQ) for the listing, or for the listing of
// one folder on the TI-89/92 Plus (an empty folder asks for the folders).
std::vector<uint8_t> ListingRequest(uint8_t calcType, std::string_view folder = {});
// The data of the REQ packet that asks for one variable.
std::vector<uint8_t> VariableRequest(uint8_t calcType, const CalcVariable& wanted);
// The header a request-to-send announces a TI-8x variable with, from its
// file's VarHeader (the TI-86 wants the space-padded form).
std::vector<uint8_t> RtsHeader(uint8_t calcType, std::span<const uint8_t> varHeader);

// The exchanges. Each throws LinkError on a refusal or a damaged or
// unexpected answer and returns false once the job is stopped.
bool ListVariables(engine::TTransThread& job, CalcListing& listing);

struct FetchedVariable {
    std::vector<uint8_t> Header; // TI-8x: the VarHeader as the calculator sent it
    std::string FullName;        // TI-89/92: folder\name
    uint8_t TypeId = 0;
    std::vector<uint8_t> PacketData; // the data packet's data, unchanged
};
bool RequestVariable(engine::TTransThread& job, const CalcVariable& wanted, FetchedVariable& got);
// One TI-83/86 variable with a request-to-send, then the EOT exchange.
bool SendVariableSilently(engine::TTransThread& job, std::span<const uint8_t> varHeader,
                          const std::vector<std::vector<uint8_t>>& parts);

// Text for the user: "folder/name" (68k) or the name, in UTF-8.
std::string DisplayName(uint8_t calcType, const CalcVariable& variable);
// The variable a user means by name: "folder/name" and "folder\name" on the
// TI-89/92, found in the listing (a bare name in any folder when unique, else
// in main); without a listing the name itself with a type guessed from its
// bytes. nullopt when the listing has no such variable.
std::optional<CalcVariable> ResolveName(uint8_t calcType, std::string_view userName,
                                        const CalcListing* listing);

// Work for a job (OpTask): a listing, getting variables into files, or a
// silent send. Results are read once the job has ended.
class SilentTask : public engine::JobTask {
  public:
    enum class Kind { List, Get, SendSilent };
    explicit SilentTask(Kind what) : What(what) {}

    Kind What;
    // Get: the user's names, or the variables picked from a listing, or All.
    std::vector<std::string> Names;
    std::vector<CalcVariable> Chosen;
    bool All = false;
    std::string Directory; // where single-variable files go ("" = the current folder)
    std::string GroupFile; // non-empty: one group file instead
    // SendSilent: the files.
    std::vector<std::string> Files;

    CalcListing Listing;
    bool Listed = false;
    std::vector<std::string> Written;
    int Sent = 0; // SendSilent: the variables the calculator took
    std::string Error; // what went wrong, also shown through the job

    void Run(engine::TTransThread& job) override;

  private:
    void Get(engine::TTransThread& job);
    void Send(engine::TTransThread& job);
    bool WriteFile(engine::TTransThread& job, const std::string& path,
                   const std::vector<uint8_t>& image);
};

} // namespace lodestrum::transfers
