// How every benchmark reads its command line: named numbers, switches and
// choices, --help, and an unknown option refused with the usage.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

class TBenchArgs {
public:
    TBenchArgs(const char *AProgram, const char *AUsage) : FProgram(AProgram), FUsage(AUsage) {}

    // --NAME N, taken as at least AMin.
    template <typename TNumber>
    TBenchArgs &Number(const char *AName, TNumber &AValue, TNumber AMin = 1)
    {
        FOptions.push_back({AName, true, [&AValue, AMin](const char *AText) {
                                AValue = std::max(AMin, static_cast<TNumber>(std::atoll(AText)));
                                return true;
                            }});
        return *this;
    }

    // --NAME alone sets AValue to ASetTo.
    TBenchArgs &Switch(const char *AName, bool &AValue, bool ASetTo = true)
    {
        FOptions.push_back({AName, false, [&AValue, ASetTo](const char *) {
                                AValue = ASetTo;
                                return true;
                            }});
        return *this;
    }

    // --NAME WORD, one of AChoices.
    TBenchArgs &Choice(const char *AName, std::string &AValue, std::vector<std::string> AChoices)
    {
        FOptions.push_back({AName, true, [&AValue, AChoices = std::move(AChoices)](const char *AText) {
                                if (std::find(AChoices.begin(), AChoices.end(), AText) == AChoices.end())
                                    return false;
                                AValue = AText;
                                return true;
                            }});
        return *this;
    }

    // -1 when the benchmark goes on; otherwise the code to exit with (0
    // after the usage was asked for, 2 after an unknown option).
    int Parse(int argc, char **argv) const
    {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
                std::fputs(FUsage, stdout);
                return 0;
            }
            const auto option = std::find_if(FOptions.begin(), FOptions.end(),
                                             [&](const TOption &AOption) { return AOption.Name == argv[i]; });
            bool taken = false;
            if (option != FOptions.end()) {
                if (!option->TakesValue)
                    taken = option->Take(nullptr);
                else if (i + 1 < argc && option->Take(argv[i + 1]))
                    taken = ++i > 0;
            }
            if (!taken) {
                std::fprintf(stderr, "%s: unknown option %s\n%s", FProgram, argv[i], FUsage);
                return 2;
            }
        }
        return -1;
    }

private:
    struct TOption {
        std::string Name;
        bool TakesValue;
        std::function<bool(const char *)> Take;
    };
    const char *FProgram;
    const char *FUsage;
    std::vector<TOption> FOptions;
};
