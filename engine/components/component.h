#pragma once
// The component model of the data-access layer: a component has a name and
// an owner, and the owner frees the components it owns when it goes. Nothing
// here knows about windows or forms; a program builds its components in code.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

// Names of components, sessions, databases and fields compare without regard
// to the case of their ASCII letters.
bool SameName(std::string_view a, std::string_view b);

class TComponent {
 public:
  // owner may be nullptr (the program frees the component itself); else the
  // owner takes the component into its list and deletes it when it is
  // destroyed, unless the component was destroyed first.
  explicit TComponent(TComponent* owner = nullptr);
  virtual ~TComponent();

  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  // Components rename the things named after them (an auto-named session).
  virtual void SetName(std::string_view name);

  size_t ComponentCount() const { return components_.size(); }
  TComponent* Component(size_t index) const { return components_[index]; }

 protected:
  // Frees the owned components now. A derived class whose components refer
  // back to it calls this first in its destructor, while it is still whole.
  void DestroyComponents();

 private:
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);

  TComponent* owner_ = nullptr;
  std::string name_;
  std::vector<TComponent*> components_;
};

}  // namespace vorlek
