// The small XML parser of the relay's own files and the tree it builds (XMLTreeParserPL), fed two
// documents in pieces on one parser, the tree read after every piece. Whatever the bytes, the tree
// must be what the parser's events describe for the current document alone: a reused tree may
// keep nothing of the document before.
#include <string>
#include <vector>

#include "Shared/Portable/Vantreel/XML/Errors.h"
#include "Shared/Portable/Vantreel/XML/XMLNesting.h"
#include "Shared/Portable/Vantreel/XML/XMLTreeParserPL.h"
#include "fuzz/FuzzSupport.h"

namespace {

// An element as the events describe it.
struct ModelElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<ModelElement> children;
};

// The tree parser, with the tree its events describe built beside it.
class CheckedTreeParser : public XMLTreeParserPL {
 public:
  void StartElement(UText<UTF8> name, const XMLAttributePointers& attributes) override {
    FUZZ_CHECK(open_.size() == OpenElementCount());
    try {
      XMLTreeParserPL::StartElement(name, attributes);
    } catch (const XMLParsingError&) {
      FUZZ_CHECK(open_.size() == kMaxXMLNesting);
      throw;
    }
    ModelElement element{name.StdString(), {}, {}, {}};
    for (const SharedTextPair* attribute : attributes) {
      element.attributes.emplace_back(attribute->name.Text().StdString(),
                                      attribute->value.Text().StdString());
    }
    if (open_.empty()) {
      root_ = std::move(element);
      open_.push_back(&root_);
    } else {
      open_.push_back(&open_.back()->children.emplace_back(std::move(element)));
    }
  }
  void EndElement(UText<UTF8> name) override {
    XMLTreeParserPL::EndElement(name);
    if (!open_.empty()) {
      open_.pop_back();
    }
  }
  void Text(UText<UTF8> text) override {
    XMLTreeParserPL::Text(text);
    if (!open_.empty()) {
      open_.back()->text += text.StdString();
    }
  }

  // The parser's tree equals the model, walked without recursion.
  void CheckTree() {
    FUZZ_CHECK(open_.size() == OpenElementCount());
    if (Root() == nullptr) {
      FUZZ_CHECK(root_.name.empty() && open_.empty());
      return;
    }
    std::vector<std::pair<XMLElementPL*, const ModelElement*>> pending{{Root(), &root_}};
    while (!pending.empty()) {
      const auto [element, model] = pending.back();
      pending.pop_back();
      FUZZ_CHECK(element->Name().View() == model->name);
      FUZZ_CHECK(element->Text().View() == model->text);
      FUZZ_CHECK(element->Attributes().size() == model->attributes.size());
      for (std::size_t i = 0; i < model->attributes.size(); ++i) {
        FUZZ_CHECK(element->Attributes()[i].name.Text().View() == model->attributes[i].first);
        FUZZ_CHECK(element->Attributes()[i].value.Text().View() == model->attributes[i].second);
      }
      std::vector<XMLElementPL>& children = element->Children();
      FUZZ_CHECK(children.size() == model->children.size());
      for (std::size_t i = 0; i < children.size() && i < model->children.size(); ++i) {
        pending.emplace_back(&children[i], &model->children[i]);
      }
    }
  }

 private:
  ModelElement root_;
  std::vector<ModelElement*> open_;
};

}  // namespace

// The input: two documents separated by a NUL byte, each fed in pieces whose sizes come from the
// first byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::size_t piece = input.TakeByte() % 32 + 1;
  const std::string_view documents[] = {input.TakeUntil('\0'), input.Rest()};
  CheckedTreeParser parser;
  FuzzExpecting<XMLParsingError>([&] {
    for (const std::string_view document : documents) {
      for (std::size_t at = 0; at < document.size(); at += piece) {
        const std::string_view bytes = document.substr(at, piece);
        parser.Parse(UText<UTF8>(bytes.data(), bytes.data() + bytes.size()));
        parser.CheckTree();
      }
    }
  });
  return 0;
}
