#include "ui/components.h"

#include <algorithm>

TComponent::TComponent(TComponent* Owner) : owner_(Owner) {
  if (owner_) owner_->components_.push_back(this);
}

TComponent::~TComponent() {
  DestroyComponents();
  // Also reached when a derived constructor throws: the owner must not keep
  // a pointer to the half-built component.
  if (owner_) {
    auto& siblings = owner_->components_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) delete components_.back();  // unlinks itself
}

TComponent* TComponent::FindComponent(const QString& name) const {
  for (TComponent* component : components_) {
    if (component->Name().compare(name, Qt::CaseInsensitive) == 0) return component;
  }
  return nullptr;
}
