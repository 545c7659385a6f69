// The ownership tree every window part belongs to: a component is named,
// owned by another and released with it, in reverse order of creation.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <vector>

class TComponent;

// Handlers receive the component whose event fired.
using TNotifyEvent = std::function<void(TComponent* Sender)>;

class TComponent {
 public:
  explicit TComponent(TComponent* Owner);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const QString& Name() const { return name_; }
  void SetName(const QString& name) { name_ = name; }
  TComponent* Owner() const { return owner_; }

  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int index) const { return components_.at(index); }
  // Null when this component owns none of that name.
  TComponent* FindComponent(const QString& name) const;

 protected:
  // Releases the owned components, newest first. Derived classes whose
  // components refer to their own members call this in their destructor.
  void DestroyComponents();

 private:
  TComponent* owner_;
  QString name_;
  std::vector<TComponent*> components_;
};
