// The core's table of formats on its own, without the formats library: how
// formats handed over by SupplyImageFormats reach it. Each case runs in a
// process of its own under ctest, so each sees the table before its first use.
#include <gtest/gtest.h>
#include <quilvane/FormatAuthoring.h>
#include <quilvane/ImageFormats.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

namespace quilvane {
namespace {

// A format that claims nothing and reads nothing: a name in the table.
class NamedFormat : public ImageFormat {
public:
    explicit NamedFormat(std::string name) : name_(std::move(name)) {}
    std::string Name() const override { return name_; }
    std::vector<std::string> Extensions() const override { return {"." + name_}; }
    bool ClaimsHeightMap(const std::uint8_t*, std::size_t, const std::string&) const override { return false; }
    std::unique_ptr<HeightMapDecoder> OpenHeightMap(RandomAccessInput&, const HeightReading&) const override {
        return nullptr;
    }
    FormatTraits Traits() const override { return {}; }

private:
    std::string name_;
};

std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& format : RegisteredImageFormats()) names.push_back(format->Name());
    return names;
}

int gCalls = 0;

// Supplied formats are made at the first look, once, in the order they were
// handed over, and before a format the program registers itself.
TEST(Registry, SuppliedFormatsComeFirstAndOnce) {
    SupplyImageFormats([] {
        ++gCalls;
        RegisterImageFormat(std::make_shared<NamedFormat>("one"));
    });
    SupplyImageFormats([] { RegisterImageFormat(std::make_shared<NamedFormat>("two")); });
    EXPECT_EQ(gCalls, 0);
    RegisterImageFormat(std::make_shared<NamedFormat>("own"));
    EXPECT_EQ(Names(), (std::vector<std::string>{"BMP", "one", "two", "own"}));
    EXPECT_EQ(Names(), (std::vector<std::string>{"BMP", "one", "two", "own"}));
    EXPECT_EQ(gCalls, 1);
}

// A supplier that fails (out of memory) fails the look that called it, and
// it and those after it are called again at the next look.
TEST(Registry, ASupplierThatFailsIsCalledAgainAtTheNextLook) {
    SupplyImageFormats([] {
        if (++gCalls == 1) throw std::bad_alloc();
        RegisterImageFormat(std::make_shared<NamedFormat>("one"));
    });
    SupplyImageFormats([] { RegisterImageFormat(std::make_shared<NamedFormat>("two")); });
    EXPECT_THROW(RegisteredImageFormats(), std::bad_alloc);
    EXPECT_EQ(Names(), (std::vector<std::string>{"BMP", "one", "two"}));
    EXPECT_EQ(Names(), (std::vector<std::string>{"BMP", "one", "two"}));
    EXPECT_EQ(gCalls, 2);
}

}  // namespace
}  // namespace quilvane
