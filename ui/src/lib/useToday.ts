import { useEffect, useState } from "react";

// The local date, turned over just after each local midnight. A view that
// shows the date or words like "Today" re-renders once a day, not each second.
export function useToday(): Date {
  const [today, setToday] = useState(() => new Date());
  useEffect(() => {
    const now = new Date();
    const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
    // A few milliseconds past midnight, so that a timer that fires early still lands on the new day.
    const timer = setTimeout(() => setToday(new Date()), midnight.getTime() - now.getTime() + 50);
    return () => clearTimeout(timer);
  }, [today]);
  return today;
}
